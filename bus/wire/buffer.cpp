#include "bus/wire/buffer.h"
