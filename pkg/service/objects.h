// The objects the daemon publishes, row by row, in registration order.
#pragma once

#include "bus/dispatch/object_table.h"
#include "pkg/api/names.h"
#include "pkg/service/service.h"

namespace service {

/// Registers the service, the default collection and the introspection
/// document on both paths. s must outlive table's use.
void RegisterObjects(bus::ObjectTable& table, Service& s);

}  // namespace service
