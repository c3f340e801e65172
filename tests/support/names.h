// The names tests address the daemon by, in the tests' namespace: those the
// daemon publishes (pkg/api/names.h) and the D-Bus layer's own interfaces.
#pragma once

#include <string>

#include "bus/dispatch/object_table.h"
#include "pkg/api/names.h"

namespace testing_support {

using api::kAttributesProperty;
using api::kBusName;
using api::kCollectionInterface;
using api::kCollectionPath;
using api::kDefaultAlias;
using api::kDefaultAliasPath;
using api::kItemInterface;
using api::kLabelProperty;
using api::kPropertiesInterface;
using api::kServiceInterface;
using api::kSessionPath;
inline constexpr const char* kServicePath = api::kBasePath;
using bus::kIntrospectableInterface;
using bus::kPeerInterface;

/// The path of the default collection's item number n, as CreateItem hands
/// them out.
inline std::string ItemPath(int n) {
  return std::string(kCollectionPath) + "/" + std::to_string(n);
}

}  // namespace testing_support
