/*
 * Runs cmake's install step on the build tree as a child process and returns its exit status with
 * what it printed.
 */
#include "tests/support/bus_fixture/installed_tree.h"

#include <chrono>
#include <utility>

#include "tests/support/process/process.h"

#ifndef MEMSECRETD_BUILD_DIR
#error "MEMSECRETD_BUILD_DIR must name the build tree"
#endif
#ifndef MEMSECRETD_CMAKE_COMMAND
#error "MEMSECRETD_CMAKE_COMMAND must name cmake"
#endif

namespace testing_support {

InstallResult InstallBuildTree(const std::string& prefix, const std::string& destdir) {
  EnvOverrides env;
  if (destdir.empty()) {
    // An inherited DESTDIR would otherwise be put in front of the prefix and move the installed
    // files elsewhere.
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
  // The status stays empty after the kill, which is how callers recognise the timeout.
  if (!result.status) cmake.Kill();
  result.output = cmake.StdoutText() + cmake.StderrText();
  return result;
}

}  // namespace testing_support
