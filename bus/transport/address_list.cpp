#include "bus/transport/address_list.h"
