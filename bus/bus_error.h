// Errors as they cross the bus: a D-Bus error name and a one-string body.
#pragma once

#include <string>

namespace bus {

/// Standard error names and the layer's fixed messages.
namespace errors {
inline constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char kNoSuchObject[] = "org.freedesktop.DBus.Error.NoSuchObject";
inline constexpr char kUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
}  // namespace errors

struct BusError {
  std::string name;
  std::string message;

  bool operator==(const BusError&) const = default;

  /// "org.freedesktop.DBus.Error.Failed" with message: what operations report.
  static BusError Failed(std::string message) { return {errors::kFailed, std::move(message)}; }
  /// The layer's standard no-such-object error.
  static BusError NoSuchObject() { return {errors::kNoSuchObject, "No such object"}; }
  static BusError UnknownInterface(const std::string& interface) {
    return {errors::kUnknownInterface,
            "Object does not implement the interface '" + interface + "'"};
  }
  static BusError UnknownMethod(const std::string& member) {
    return {errors::kUnknownMethod, "Unknown / invalid method '" + member + "'"};
  }
  static BusError InvalidArgs() { return {errors::kInvalidArgs, "Invalid type / number of args"}; }
};

}  // namespace bus
