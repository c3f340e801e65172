// The error names this layer reports, as libdbus names the same faults, so
// that a failure reads the same whichever library met it.
#pragma once

#include <string>

#include "bus/bus_error.h"

namespace bus::transport {

inline constexpr char kBadAddress[] = "org.freedesktop.DBus.Error.BadAddress";
inline constexpr char kNoServer[] = "org.freedesktop.DBus.Error.NoServer";
inline constexpr char kAuthFailed[] = "org.freedesktop.DBus.Error.AuthFailed";

inline BusError BadAddress(std::string message) { return {kBadAddress, std::move(message)}; }
inline BusError NoServer(std::string message) { return {kNoServer, std::move(message)}; }
inline BusError AuthFailed(std::string message) { return {kAuthFailed, std::move(message)}; }

}  // namespace bus::transport
