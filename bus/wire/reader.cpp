#include "bus/wire/reader.h"
