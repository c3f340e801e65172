#include "bus/transport/sasl.h"
