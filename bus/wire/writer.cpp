#include "bus/wire/writer.h"
