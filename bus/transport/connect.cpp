#include "bus/transport/connect.h"
