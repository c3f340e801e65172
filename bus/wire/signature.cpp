#include "bus/wire/signature.h"
