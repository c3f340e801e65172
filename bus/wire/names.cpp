#include "bus/wire/names.h"
