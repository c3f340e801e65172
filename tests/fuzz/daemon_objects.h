// Where the daemon publishes its objects (as main.cpp registers them), shared
// by the dispatch fuzzer and its seed generator.
#pragma once

#include "pkg/api/names.h"

namespace fuzz {

using api::kBasePath;
using api::kBusName;
using api::kCollectionPath;
using api::kPropertiesInterface;

}  // namespace fuzz
