#include "bus/wire/validate.h"
