#include "bus/transport/cookie_sha1.h"
