// A throw-away installation of this build tree by `cmake --install`, for the
// tests of what gets installed and of bus activation.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

struct InstallResult {
  std::optional<int> status;  ///< nullopt: cmake had to be killed
  std::string output;         ///< stdout and stderr, for failure messages
};

/// `cmake --install <build tree> --prefix prefix`, with DESTDIR set to
/// destdir when it is not empty and unset otherwise.
InstallResult InstallBuildTree(const std::string& prefix, const std::string& destdir = "");

}  // namespace testing_support
