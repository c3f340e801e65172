/*
 * Helpers for tests that run other programs: finding them on PATH, reading and writing files, and
 * collecting a tool's output and status. TempDir owns a scratch directory for as long as the
 * object lives; RunTool drives a Process from start to end or timeout.
 */
#include "tests/support/process/tools.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace testing_support {

// Walks PATH entry by entry and returns the first executable match. In "/usr/bin::/bin" the empty
// middle entry is skipped; an unset PATH counts as one empty entry and gives nullopt.
std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

::testing::AssertionResult ToolInstalled(const std::string& tool) {
  if (FindOnPath(tool)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << tool << " is not installed (scripts/lib.sh installs it)";
}

std::string ReadTextFile(const std::string& path) {
  // istream::read turns a failed read (a /proc file of a process that has
  // just ended fails with ESRCH) into badbit, where istreambuf_iterator
  // throws: what was read by then is the text.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  // The last, short chunk fails the read but still has a count: 5000 bytes arrive as 4096, then
  // 904, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "memsecretd-test-XXXXXX");
  // mkdtemp fills in the X's in place, so path_ can only be taken from templ afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, mode_t mode) const {
  std::string file = path_ + "/" + name;
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
    // Flushing here brings a write error to light, which the stream's destructor would swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
  }
  chmod(file.c_str(), mode);
  return file;
}

ToolRun RunTool(std::vector<std::string> argv, EnvOverrides env,
                std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(env));
  ToolRun run;
  run.status = p.Wait(timeout);
  // After a timeout, status stays empty, which tells the caller that the tool did not end by
  // itself.
  if (!run.status) p.Kill();
  run.out = p.StdoutText();
  run.err = p.StderrText();
  return run;
}

bool WaitForStdoutLineCount(Process& process, const std::string& line, int n,
                            std::chrono::milliseconds timeout) {
  int seen = 0;
  // Only equal lines advance seen, so with n = 2 the second one ends the wait. An n below 1 never
  // matches.
  return process
      .WaitForStdoutLineMatching([&](std::string_view l) { return l == line && ++seen == n; },
                                 timeout)
      .has_value();
}

}  // namespace testing_support
