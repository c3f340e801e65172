#include "bus/wire/header.h"
