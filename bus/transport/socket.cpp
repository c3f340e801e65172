#include "bus/transport/socket.h"
