// Checks the bus-test fixture itself, so a failing end-to-end test points at
// the daemon and not at the harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

std::vector<std::string> ListNamesCommand(const std::string& address, const char* method) {
  return {"dbus-send",
          "--bus=" + address,
          "--print-reply",
          "--dest=org.freedesktop.DBus",
          "/org/freedesktop/DBus",
          std::string("org.freedesktop.DBus.") + method};
}

TEST(ProcessTest, CapturesStdoutStderrAndExitStatus) {
  Process p({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.Wait(seconds(30)), 3);
  EXPECT_EQ(p.StdoutText(), "out\n");
  EXPECT_EQ(p.StderrText(), "err\n");
  EXPECT_FALSE(p.Running());
}

TEST(ProcessTest, EnvOverridesReachTheChild) {
  setenv("MEMSECRETD_FIXTURE_DROPPED", "still here", 1);
  Process p({"sh", "-c", "echo \"$X\"; echo \"${MEMSECRETD_FIXTURE_DROPPED-unset}\""},
            {.set = {{"X", "from the test"}}, .unset = {"MEMSECRETD_FIXTURE_DROPPED"}});
  EXPECT_EQ(p.Wait(seconds(30)), 0);
  EXPECT_EQ(p.StdoutText(), "from the test\nunset\n");
  unsetenv("MEMSECRETD_FIXTURE_DROPPED");
}

TEST(ProcessTest, StdinIsEmpty) {
  Process p({"sh", "-c", "wc -c"});
  EXPECT_EQ(p.Wait(seconds(30)), 0);
  EXPECT_EQ(p.StdoutText(), "0\n");
}

TEST(ProcessTest, WaitForStdoutLineSeesLinesAsTheyCome) {
  Process p({"sh", "-c", "echo first; echo ready; exec sleep 600"});
  EXPECT_TRUE(p.WaitForStdoutLine("ready", seconds(30)));
  EXPECT_TRUE(p.WaitForStdoutLine("first", seconds(30)));  // earlier lines count too
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Kill(), 128 + SIGKILL);
  EXPECT_EQ(p.StdoutText(), "first\nready\n");
}

TEST(ProcessTest, WaitForStdoutLineMatchesWholeLinesOnly) {
  Process p({"sh", "-c", "echo ready-not; echo not-ready; printf ready"});
  // The last "ready" has no line feed: it counts once stdout is closed.
  auto line =
      p.WaitForStdoutLineMatching([](std::string_view l) { return l == "ready"; }, seconds(30));
  EXPECT_EQ(line, "ready");
  EXPECT_FALSE(p.WaitForStdoutLine("read", seconds(30)));
  EXPECT_EQ(p.Wait(seconds(30)), 0);
}

TEST(ProcessTest, WaitForStdoutLineGivesUpWhenStdoutCloses) {
  // With a 10 minute timeout, only the end of stdout lets this return.
  Process p({"sh", "-c", "echo something else"});
  EXPECT_FALSE(p.WaitForStdoutLine("ready", std::chrono::minutes(10)));
  EXPECT_EQ(p.Wait(seconds(30)), 0);
}

TEST(ProcessTest, WaitTimesOutWhileTheChildRuns) {
  Process p({"sleep", "600"});
  EXPECT_EQ(p.Wait(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_TRUE(p.Running());
}

TEST(ProcessTest, SignalReachesTheChildAndIsReportedAs128PlusSignal) {
  Process p({"sh", "-c", "echo ready; exec sleep 600"});
  ASSERT_TRUE(p.WaitForStdoutLine("ready", seconds(30)));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(seconds(30)), 128 + SIGTERM);
  p.Signal(SIGTERM);  // after reaping: a no-op
}

TEST(ProcessTest, KillReachesGrandchildrenHoldingThePipes) {
  // The background sleep keeps stdout open; the pipes only close if Kill()
  // reached it through the process group.
  Process p({"sh", "-c", "sleep 600 & echo started; wait"});
  ASSERT_TRUE(p.WaitForStdoutLine("started", seconds(30)));
  p.Kill();
  EXPECT_FALSE(p.WaitForStdoutLine("never", std::chrono::minutes(10)));
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotBlockTheChild) {
  Process p(
      {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo; echo done"});
  ASSERT_EQ(p.Wait(std::chrono::minutes(2)), 0);
  EXPECT_EQ(p.StdoutText().size(), 1000000u + 6u);
  EXPECT_EQ(p.StderrText().size(), 1000000u);
  EXPECT_TRUE(p.WaitForStdoutLine("done", seconds(1)));
}

TEST(ProcessTest, UnknownProgramThrows) {
  EXPECT_THROW(Process({"/nonexistent/memsecretd-fixture-probe"}), std::system_error);
}

TEST(TestBusTest, StartsAndGivesAUnixAddress) {
  TestBus bus;
  EXPECT_EQ(bus.address().rfind("unix:", 0), 0u) << bus.address();
  EXPECT_GT(bus.pid(), 0);
  EXPECT_TRUE(std::filesystem::exists(bus.dir() + "/bus"));
}

TEST(TestBusTest, AnswersClients) {
  TestBus bus;
  Process send(ListNamesCommand(bus.address(), "ListNames"));
  ASSERT_EQ(send.Wait(seconds(30)), 0) << send.StderrText();
  EXPECT_NE(send.StdoutText().find("\"org.freedesktop.DBus\""), std::string::npos)
      << send.StdoutText();

  Process busctl({"busctl", "--address=" + bus.address(), "list", "--no-pager"});
  ASSERT_EQ(busctl.Wait(seconds(30)), 0) << busctl.StderrText();
  EXPECT_NE(busctl.StdoutText().find("org.freedesktop.DBus"), std::string::npos)
      << busctl.StdoutText();
}

TEST(TestBusTest, KeepsTheStockSessionLimits) {
  TestBus bus;
  std::string conf = ReadTextFile(bus.dir() + "/bus.conf");
  EXPECT_NE(conf.find("<limit name=\"max_replies_per_connection\">50000</limit>"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("<limit name=\"max_message_size\">1000000000</limit>"), std::string::npos)
      << conf;
}

TEST(TestBusTest, ExtraConfigLinesReachTheBus) {
  std::string services = std::filesystem::temp_directory_path() / "memsecretd-svc-XXXXXX";
  ASSERT_NE(mkdtemp(services.data()), nullptr);
  {
    std::ofstream(services + "/org.example.FixtureProbe.service")
        << "[D-BUS Service]\nName=org.example.FixtureProbe\nExec=/bin/false\n";
  }
  {
    TestBus bus({"<servicedir>" + services + "</servicedir>"});
    Process send(ListNamesCommand(bus.address(), "ListActivatableNames"));
    ASSERT_EQ(send.Wait(seconds(30)), 0) << send.StderrText();
    EXPECT_NE(send.StdoutText().find("\"org.example.FixtureProbe\""), std::string::npos)
        << send.StdoutText();
  }
  {
    // Without the line nothing is activatable: the bus reads no system dirs.
    TestBus bus;
    Process send(ListNamesCommand(bus.address(), "ListActivatableNames"));
    ASSERT_EQ(send.Wait(seconds(30)), 0) << send.StderrText();
    EXPECT_EQ(send.StdoutText().find("\"org.example.FixtureProbe\""), std::string::npos);
  }
  std::filesystem::remove_all(services);
}

TEST(TestBusTest, KillStopsTheBusAndIsIdempotent) {
  TestBus bus;
  bus.Kill();
  Process send(ListNamesCommand(bus.address(), "ListNames"));
  EXPECT_NE(send.Wait(seconds(30)), 0);
  bus.Kill();
}

TEST(TestBusTest, DestructorRemovesTheDirectory) {
  std::string dir;
  {
    TestBus bus;
    dir = bus.dir();
    ASSERT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The processes of process group `group`, from /proc.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (the read fails
    // with ESRCH): getline then reads nothing, where istreambuf_iterator
    // would throw.
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // pid (comm) state ppid pgrp ...: comm may hold anything but ends at
    // the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    pid_t pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group) {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

std::string MountNamespaceOf(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
}

TestBusOptions OnBroker() {
  TestBusOptions options;
  options.kind = BusKind::kDbusBroker;
  return options;
}

// The broker comes up through memsecretd-private-broker whichever bus the
// other tests run on: what it mounts stays in a namespace of its own, and
// stopping the bus ends every process it started.
TEST(PrivateBroker, ServesAsDbusBrokerAndLeavesNothingBehind) {
  const std::string mounts = ReadTextFile("/proc/self/mountinfo");
  const bool journal = std::filesystem::exists("/run/systemd/journal/socket");
  auto bus = std::make_unique<TestBus>(OnBroker());
  EXPECT_EQ(bus->kind(), BusKind::kDbusBroker);

  // The launcher is the bus's first client, under the name the kernel
  // gives it.
  Process busctl({"busctl", "--address=" + bus->address(), "list", "--no-pager"});
  ASSERT_EQ(busctl.Wait(seconds(30)), 0) << busctl.StderrText();
  EXPECT_NE(busctl.StdoutText().find("dbus-broker-lau"), std::string::npos) << busctl.StdoutText();
  // The address carries the guid the bus gives in authentication, as
  // dbus-daemon's does.
  auto conn = libdbus::OpenBus(bus->address());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  const libdbus::DbusString guid(dbus_connection_get_server_id(conn->get()));
  ASSERT_NE(guid, nullptr);
  EXPECT_NE(bus->address().find(std::string(",guid=") + guid.get()), std::string::npos)
      << bus->address();

  EXPECT_NE(MountNamespaceOf(std::to_string(bus->pid())), MountNamespaceOf("self"));
  EXPECT_EQ(ReadTextFile("/proc/self/mountinfo"), mounts);
  EXPECT_EQ(std::filesystem::exists("/run/systemd/journal/socket"), journal);

  const pid_t group = bus->pid();
  EXPECT_GE(GroupMembers(group).size(), 3u) << "the helper, the launcher and the broker";
  // The helper ends only once the launcher and the broker have: nothing
  // of the group is left, not even a zombie, when the bus is gone.
  bus.reset();
  EXPECT_EQ(GroupMembers(group), std::vector<pid_t>{});
  EXPECT_EQ(ReadTextFile("/proc/self/mountinfo"), mounts);
}

TEST(PrivateBroker, RefusesTheListenersAndMechanismsItHasNot) {
  struct Case {
    const char* what;
    std::vector<std::string> listen;
    std::vector<std::string> auth;
  };
  const Case cases[] = {
      {"tcp", {"tcp:host=127.0.0.1,port=0"}, {"EXTERNAL"}},
      {"nonce-tcp", {"nonce-tcp:host=127.0.0.1,port=0"}, {"EXTERNAL"}},
      {"two sockets", {"unix:path={dir}/bus", "unix:path={dir}/other"}, {"EXTERNAL"}},
      {"cookies", {"unix:path={dir}/bus"}, {"DBUS_COOKIE_SHA1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBusOptions options = OnBroker();
    options.listen = c.listen;
    options.auth = c.auth;
    EXPECT_THROW(TestBus bus(options), std::runtime_error);
  }
}

TEST(TestBusKindTest, ComesFromTheEnvironmentAndRefusesAnythingElse) {
  struct Case {
    const char* value;            // nullptr: unset
    std::optional<BusKind> kind;  // nullopt: refused
  };
  const Case cases[] = {
      {nullptr, BusKind::kDbusDaemon},  {"", BusKind::kDbusDaemon},
      {"daemon", BusKind::kDbusDaemon}, {"broker", BusKind::kDbusBroker},
      {"dbus-broker", std::nullopt},    {"Broker", std::nullopt},
  };
  const char* before = getenv("MEMSECRETD_TEST_BUS");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("MEMSECRETD_TEST_BUS", c.value, 1);
    } else {
      unsetenv("MEMSECRETD_TEST_BUS");
    }
    if (c.kind) {
      EXPECT_EQ(TestBusKind(), *c.kind);
    } else {
      EXPECT_THROW(TestBusKind(), std::runtime_error);
    }
  }
  if (saved) {
    setenv("MEMSECRETD_TEST_BUS", saved->c_str(), 1);
  } else {
    unsetenv("MEMSECRETD_TEST_BUS");
  }
}

}  // namespace
}  // namespace testing_support
