/*
 * Exercises the search for the session bus address and the helpers it rests on: parsing a session
 * file, parsing launcher output, escaping a path, and running a program for its output. The
 * discovery tests hand over an AddressSources whose callbacks work on fixture members, so the
 * environment is a map, the launcher is a canned result, and counters tell which source was used.
 * Directory entries are real files in a temporary directory. The order expected is environment
 * variable, "bus" entry, "dbus-session" file, launcher, and an address from the last three is also
 * stored in the environment. The remaining tests call the helpers directly, with real shell
 * scripts for the program runner.
 */
#include "bus/transport/session_bus_address.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bus {
namespace {

constexpr char kVariable[] = "DBUS_SESSION_BUS_ADDRESS";
// Compared whole both for ParseLauncherOutput and for discovery with unusable launcher output, so
// discovery has to pass the parser's message on unaltered.
constexpr char kParseError[] = "dbus: couldn't determine address of session bus";

// A fresh directory whose name needs address escaping: a space and a comma.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and path_ is taken from it only afterwards.
    std::string templ = std::string(kPrefix) + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = templ;
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error_code, remove_all reports file system errors through it instead of throwing out
    // of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // BusAddressIn spells this prefix out in escaped form, so the two must change together.
  static constexpr char kPrefix[] = "/tmp/memsecretd addr,";
  const std::string& path() const { return path_; }
  // The name's random suffix, which mkdtemp draws from [A-Za-z0-9] and so needs no escaping.
  std::string suffix() const { return path_.substr(std::strlen(kPrefix)); }

  // Returns the full path, which the program tests run directly. The mode is set with chmod
  // because a stream creates files without execute bits and subject to the umask.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement. A script still open
    // for writing could not be executed on Linux.
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }

  // Leaves a socket file behind that lasts until the directory is removed. An ASSERT here returns
  // from this helper only, and the calling test goes on.
  void Listen(const std::string& name) const {
    const std::string file = path_ + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating nul.
    ASSERT_LT(file.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Binding creates the socket file; nothing needs to accept on it.
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
  }

 private:
  std::string path_;
};

// The address of dir's "bus" socket, escaped by hand.
std::string BusAddressIn(const TempDir& dir) {
  // The literal is independent of EscapeAddressValue, so a wrong escape cannot cancel out on both
  // sides. With suffix aB3dE9 the result is unix:path=/tmp/memsecretd%20addr%2caB3dE9/bus.
  return "unix:path=/tmp/memsecretd%20addr%2c" + dir.suffix() + "/bus";
}

// GoogleTest builds a new fixture for each test, so the map and counters start fresh there, but
// they carry over between the cases of a loop inside one test.
class DiscoverTest : public ::testing::Test {
 protected:
  // The callbacks hold this fixture by pointer and read its members when called, so the result
  // must not outlive the fixture, and changes made to env_ or the launcher members after this call
  // still count.
  AddressSources Sources() {
    AddressSources s;
    s.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      // Unset and empty stay distinct: a missing name gives nullopt, while a stored "" is returned
      // as a value.
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.set_env = [this](const std::string& name, const std::string& value) {
      // Counts calls rather than changes, so even writing back an identical value would be
      // noticed.
      ++set_env_calls_;
      env_[name] = value;
    };
    s.runtime_dir = dir_.path();
    s.run_launcher = [this]() -> Result<std::string> {
      ++launcher_calls_;
      // A set error takes precedence over launcher_output_.
      if (launcher_error_) return BusError::Failed(*launcher_error_);
      return launcher_output_;
    };
    return s;
  }

  std::optional<std::string> Env() const {
    auto it = env_.find(kVariable);
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  int set_env_calls_ = 0;
  int launcher_calls_ = 0;
  // Ends in a line feed because ParseLauncherOutput refuses a first line without one. The address
  // differs from the /tmp/file used in session files, so a result shows which source answered.
  std::string launcher_output_ = "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/launched\n";
  std::optional<std::string> launcher_error_;
};

TEST_F(DiscoverTest, UsableEnvironmentAddressIsReturnedUnchangedAndNothingElseConsulted) {
  // Both directory entries exist, so consulting them before the variable would yield a different
  // address.
  dir_.Listen("bus");
  dir_.Write("dbus-session", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/file\n");
  // Deliberately odd: the value is not parsed, validated or trimmed.
  const std::string set = "unix:path=/nowhere, guid=x\n";
  env_[kVariable] = set;

  Result<std::string> address = DiscoverSessionBusAddress(Sources());

  ASSERT_TRUE(address.ok()) << address.error().message;
  EXPECT_EQ(*address, set);
  EXPECT_EQ(set_env_calls_, 0);
  EXPECT_EQ(launcher_calls_, 0);
}

TEST_F(DiscoverTest, UnusableEnvironmentValueFallsThroughAndIsReplaced) {
  dir_.Listen("bus");
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"autolaunch", "autolaunch:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Discovery stores its result in env_; an unset case that follows another would otherwise be
    // answered by that leftover address.
    env_.clear();
    if (c.value) env_[kVariable] = *c.value;

    Result<std::string> address = DiscoverSessionBusAddress(Sources());

    ASSERT_TRUE(address.ok()) << address.error().message;
    EXPECT_EQ(*address, BusAddressIn(dir_));
    EXPECT_EQ(Env(), BusAddressIn(dir_));
  }
}

TEST_F(DiscoverTest, AutolaunchWithOptionsIsAnAddressLikeAnyOther) {
  // Only the bare "autolaunch:" counts as unusable. The runtime directory is empty here, so
  // falling through would reach the launcher and raise its counter.
  env_[kVariable] = "autolaunch:scope=user";
  Result<std::string> address = DiscoverSessionBusAddress(Sources());
  ASSERT_TRUE(address.ok()) << address.error().message;
  EXPECT_EQ(*address, "autolaunch:scope=user");
  EXPECT_EQ(launcher_calls_, 0);
}

TEST_F(DiscoverTest, RuntimeDirectoryEntriesDecideBeforeTheLauncher) {
  enum class Bus { kNone, kSocket, kRegularFile, kDirectory };
  struct Case {
    const char* name;
    Bus bus;
    // nullopt writes no file and "" writes an empty one; both end at the launcher.
    std::optional<std::string> session_file;
    std::string expected;  // "" means the runtime directory's escaped "/bus" socket.
    bool launched;
  };
  // A session file without the expected prefix is no error: the search moves on to the launcher.
  // An existing "bus" entry, whatever its type, ends the search before the session file is read.
  const Case cases[] = {
      {"socket", Bus::kSocket, std::nullopt, "", false},
      {"any entry named bus counts", Bus::kRegularFile, std::nullopt, "", false},
      {"even a directory", Bus::kDirectory, std::nullopt, "", false},
      {"bus wins over dbus-session", Bus::kSocket, "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/file\n",
       "", false},
      {"dbus-session with line feed", Bus::kNone, "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/file\n",
       "unix:path=/tmp/file", false},
      {"dbus-session with mixed line ends", Bus::kNone,
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/file\r\n\n\r", "unix:path=/tmp/file", false},
      {"dbus-session without line end", Bus::kNone, "DBUS_SESSION_BUS_ADDRESS=tcp:host=h,port=1",
       "tcp:host=h,port=1", false},
      {"dbus-session with wrong prefix", Bus::kNone, "DBUS_SESSION_BUS_PID=12\n",
       "unix:path=/tmp/launched", true},
      {"dbus-session empty", Bus::kNone, "", "unix:path=/tmp/launched", true},
      {"nothing in the directory", Bus::kNone, std::nullopt, "unix:path=/tmp/launched", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's "bus" entry from deciding the next.
    TempDir dir;
    switch (c.bus) {
      case Bus::kNone:
        break;
      case Bus::kSocket:
        dir.Listen("bus");
        break;
      case Bus::kRegularFile:
        dir.Write("bus", "");
        break;
      case Bus::kDirectory:
        ASSERT_EQ(::mkdir((dir.path() + "/bus").c_str(), 0700), 0);
        break;
    }
    if (c.session_file) dir.Write("dbus-session", *c.session_file);
    // The previous case stored its address here, and it would be returned at once without a look
    // at the directory.
    env_.clear();
    launcher_calls_ = 0;
    AddressSources sources = Sources();
    sources.runtime_dir = dir.path();

    Result<std::string> address = DiscoverSessionBusAddress(sources);

    // Worked out per case, since the directory's random suffix is part of the address.
    const std::string expected = c.expected.empty() ? BusAddressIn(dir) : c.expected;
    ASSERT_TRUE(address.ok()) << address.error().message;
    EXPECT_EQ(*address, expected);
    EXPECT_EQ(Env(), expected);
    EXPECT_EQ(launcher_calls_, c.launched ? 1 : 0);
  }
}

TEST_F(DiscoverTest, LauncherOutputSetsTheVariableItNames) {
  struct Case {
    const char* name;
    std::string output;
    std::string variable;
    std::string address;
  };
  // Only the first line matters, so the PID line is dropped, and the name is whatever stands
  // before the first equals sign.
  const Case cases[] = {
      {"dbus-launch's own output",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/dbus-XYZ,guid=abc\nDBUS_SESSION_BUS_PID=1234\n",
       kVariable, "unix:path=/tmp/dbus-XYZ,guid=abc"},
      {"another name is used as given", "OTHER_BUS=unix:path=/tmp/o\n", "OTHER_BUS",
       "unix:path=/tmp/o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the address stored by the first case would be found in the variable and the
    // launcher never run.
    env_.clear();
    launcher_output_ = c.output;

    Result<std::string> address = DiscoverSessionBusAddress(Sources());

    ASSERT_TRUE(address.ok()) << address.error().message;
    EXPECT_EQ(*address, c.address);
    // Comparing the whole map also shows that nothing else was set: with OTHER_BUS, the usual
    // variable stays absent.
    EXPECT_EQ(env_, (std::map<std::string, std::string>{{c.variable, c.address}}));
  }
}

TEST_F(DiscoverTest, LauncherFailuresAreReportedAndLeaveTheEnvironmentAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> launcher_error;
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {"launcher failed", "dbus-launch: exit status 1", "", "dbus-launch: exit status 1"},
      {"output unusable", std::nullopt, "no address here\n", kParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_error_ = c.launcher_error;
    launcher_output_ = c.output;

    Result<std::string> address = DiscoverSessionBusAddress(Sources());

    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().message, c.message);
    // The counter is not reset between cases, so zero here covers the earlier ones too.
    EXPECT_EQ(set_env_calls_, 0);
  }
}

TEST(ParseSessionFileTest, StripsOnlyTrailingLineEnds) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // The prefix, equals sign included, must match exactly from the first byte. After it, only
  // carriage returns and line feeds at the very end go: "a\nb\n" keeps its inner line feed and " a
  // \t\n" keeps its blanks. A prefix with nothing after it gives an empty string, not nullopt.
  const Case cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/a\n", "unix:path=/a"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/a\r\n", "unix:path=/a"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/a\n\r\n\r", "unix:path=/a"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/a", "unix:path=/a"},
      {"DBUS_SESSION_BUS_ADDRESS=a\nb\n", "a\nb"},
      {"DBUS_SESSION_BUS_ADDRESS= a \t\n", " a \t"},
      {"DBUS_SESSION_BUS_ADDRESS=\n", ""},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {" DBUS_SESSION_BUS_ADDRESS=a", std::nullopt},
      {"dbus_session_bus_address=a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(ParseSessionFile(c.content), c.expected);
  }
}

TEST(ParseLauncherOutputTest, TakesNameAndFirstLine) {
  struct Case {
    std::string output;
    std::optional<std::pair<std::string, std::string>> expected;  // nullopt: fails.
  };
  // The first equals sign splits, so "A=b=c\n" gives A and b=c. The first line must end in a line
  // feed and is the only one searched. Unlike ParseSessionFile, a carriage return before the line
  // feed stays in the value.
  const Case cases[] = {
      {"A=unix:path=/x,guid=1\nB=2\n", {{"A", "unix:path=/x,guid=1"}}},
      {"A=b=c\n", {{"A", "b=c"}}},
      {"A=\n", {{"A", ""}}},
      {"=x\n", {{"", "x"}}},
      {"A=x\r\n", {{"A", "x\r"}}},
      {"no equals sign\n", std::nullopt},
      {"A=no line feed", std::nullopt},
      {"first\nA=second\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    Result<std::pair<std::string, std::string>> parsed = ParseLauncherOutput(c.output);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, kParseError);
    }
  }
}

TEST(EscapeAddressValueTest, EscapesEveryByteOutsideTheUnescapedSet) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // Escapes are lowercase hex, one per byte, so the two UTF-8 bytes of an accented letter become
  // %c3%a9. A percent sign is itself escaped. The explicit length 4 is needed because a plain
  // literal would end at its leading nul.
  const Case cases[] = {
      {"/run/user/1000/bus", "/run/user/1000/bus"},
      {"azAZ09-_/.\\*", "azAZ09-_/.\\*"},
      {"/tmp/a b", "/tmp/a%20b"},
      {"/tmp/x,y=z;", "/tmp/x%2cy%3dz%3b"},
      {"100%", "100%25"},
      {"caf\xc3\xa9", "caf%c3%a9"},
      {std::string("\x00\x01\x7f\xff", 4), "%00%01%7f%ff"},
      {"~:'\"", "%7e%3a%27%22"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(EscapeAddressValue(c.value), c.expected);
  }
}

// The iterator's own descriptor is counted as well, in each call alike, so only the difference
// between two calls means anything.
int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class RunProgramTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return dir_.Write(name, "#!/bin/sh\n" + body + "\n", mode);
  }

  TempDir dir_;
};

TEST_F(RunProgramTest, ProgramOnPathWithNoOutputSucceedsEmpty) {
  Result<std::string> output = RunProgramCombinedOutput("true");
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(*output, "");
}

TEST_F(RunProgramTest, StdoutAndStderrAreReadTogetherInOrder) {
  // The order survives only if both streams share one pipe. The last piece has no line end, which
  // shows that none is added.
  const std::string script =
      Script("both", "printf 'one\\n'; printf 'two\\n' >&2; printf 'three\\n'; printf 'four' >&2");
  Result<std::string> output = RunProgramCombinedOutput(script);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(*output, "one\ntwo\nthree\nfour");
}

TEST_F(RunProgramTest, ChildGetsNoArgumentsAndEmptyInput) {
  // With empty input, read fails at once and "input" is not printed, leaving just the argument
  // count.
  const std::string script = Script("args", "echo \"$#\"; if read -r line; then echo input; fi");
  Result<std::string> output = RunProgramCombinedOutput(script);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(*output, "0\n");
}

TEST_F(RunProgramTest, OutputLargerThanThePipeIsReadWhole) {
  // More than a Linux pipe holds by default (64 KiB), so the script blocks until the parent reads.
  // Waiting for its exit before reading would hang.
  const std::string script = Script("big", "head -c 300000 /dev/zero");
  Result<std::string> output = RunProgramCombinedOutput(script);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->size(), 300000u);
}

TEST_F(RunProgramTest, FailuresNameTheProgramAndTheCause) {
  struct Case {
    const char* name;
    std::string program;
    std::string message;
  };
  const std::string exit3 = Script("exit3", "echo ignored; exit 3");
  // $$ is the shell's own process id, so the shell itself dies of SIGTERM, signal 15 on Linux.
  const std::string killed = Script("killed", "kill -TERM $$");
  // Without any execute bit, exec fails with EACCES even for root.
  const std::string unexecutable = Script("noexec", "exit 0", 0644);
  // A program that cannot be started is reported with the errno text, not as an exit status.
  // Output is left out of the message: exit3 prints "ignored", which does not appear.
  const Case cases[] = {
      {"not on PATH", "memsecretd-no-such-program",
       "memsecretd-no-such-program: No such file or directory"},
      {"not executable", unexecutable, unexecutable + ": Permission denied"},
      {"exit status from PATH", "false", "false: exit status 1"},
      {"exit status", exit3, exit3 + ": exit status 3"},
      {"killed", killed, killed + ": killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> output = RunProgramCombinedOutput(c.program);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().message, c.message);
  }
}

TEST_F(RunProgramTest, LeavesNoDescriptorsOpen) {
  const std::string exit3 = Script("exit3", "exit 3");
  const int before = OpenDescriptorCount();
  // Takes three ways out of the runner: success, a nonzero exit, and a program that cannot be
  // started.
  for (const std::string& program : {std::string("true"), exit3, std::string("no-such-prog")}) {
    (void)RunProgramCombinedOutput(program);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace bus
