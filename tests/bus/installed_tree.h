// A throw-away installation of this build tree by `cmake --install`, for the
// tests of what gets installed and of bus activation.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fixture/client_helpers.h"
#include "fixture/process.h"

#ifndef MEMSECRETD_BUILD_DIR
#error "MEMSECRETD_BUILD_DIR must name the build tree (cmake/install.cmake sets it)"
#endif
#ifndef MEMSECRETD_CMAKE_COMMAND
#error "MEMSECRETD_CMAKE_COMMAND must name cmake (cmake/install.cmake sets it)"
#endif

namespace testing_support {

/// The whole content of a file; empty when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct InstallResult {
  std::optional<int> status;  ///< nullopt: cmake had to be killed
  std::string output;         ///< stdout and stderr, for failure messages
};

/// `cmake --install <build tree> --prefix prefix`, with DESTDIR set to
/// destdir when it is not empty and unset otherwise.
inline InstallResult InstallBuildTree(const std::string& prefix, const std::string& destdir = "") {
  EnvOverrides env;
  if (destdir.empty()) {
    env.unset.push_back("DESTDIR");
  } else {
    env.set["DESTDIR"] = destdir;
  }
  Process cmake({MEMSECRETD_CMAKE_COMMAND, "--install", MEMSECRETD_BUILD_DIR, "--prefix", prefix},
                std::move(env));
  // A bound for a hung install, not a measure: installing takes well under
  // a second.
  InstallResult result;
  result.status = cmake.Wait(std::chrono::minutes(2));
  if (!result.status) cmake.Kill();
  result.output = cmake.StdoutText() + cmake.StderrText();
  return result;
}

}  // namespace testing_support
