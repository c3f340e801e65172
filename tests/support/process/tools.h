// Running other programs from a test, and the scratch files they work on.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace testing_support {

/// The full path of an executable `name` on PATH.
std::optional<std::string> FindOnPath(const std::string& name);

/// Success when `tool` is on PATH. scripts/lib.sh installs every tool a test
/// runs, so a missing one fails the test rather than skipping it.
::testing::AssertionResult ToolInstalled(const std::string& tool);

/// The whole content of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

/// A fresh directory under the system's temporary directory, removed with
/// everything in it.
class TempDir {
 public:
  /// Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  /// Writes `content` to `name` inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

/// What a finished program printed.
struct ToolRun {
  std::optional<int> status;  // nullopt: still running after the timeout (then killed)
  std::string out;
  std::string err;
};

/// Runs argv to its end (killed after `timeout`) and returns what it printed.
ToolRun RunTool(std::vector<std::string> argv, EnvOverrides env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Waits until the process's stdout holds `n` lines equal to `line`.
bool WaitForStdoutLineCount(Process& process, const std::string& line, int n,
                            std::chrono::milliseconds timeout);

}  // namespace testing_support
