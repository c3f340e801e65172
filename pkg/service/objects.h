// The objects the daemon publishes, row by row, in registration order.
#pragma once

#include "bus/dispatch/object_table.h"
#include "pkg/service/service.h"

namespace service {

inline constexpr char kBasePath[] = "/org/freedesktop/secrets";
inline constexpr char kCollectionPath[] = "/org/freedesktop/secrets/collection/default";
/// The interface the default collection's members answer under.
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

/// Registers the service, the default collection and the introspection
/// document on both paths. s must outlive table's use.
void RegisterObjects(bus::ObjectTable& table, Service& s);

}  // namespace service
