// Where the daemon publishes its objects (as main.cpp registers them), shared
// by the dispatch fuzzer and its seed generator.
#pragma once

#include "pkg/service/objects.h"

namespace fuzz {

inline constexpr char kBusName[] = "org.freedesktop.secrets";
using service::kBasePath;
using service::kCollectionPath;
using service::kPropertiesInterface;

}  // namespace fuzz
