// Where the daemon publishes its objects (as main.cpp registers them), shared
// by the dispatch fuzzer and its seed generator.
#pragma once

namespace fuzz {

inline constexpr char kBusName[] = "org.freedesktop.secrets";
inline constexpr char kBasePath[] = "/org/freedesktop/secrets";
inline constexpr char kCollectionPath[] = "/org/freedesktop/secrets/collection/default";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

}  // namespace fuzz
