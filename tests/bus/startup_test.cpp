// Start-up of the built daemon: announcing, owning the name, finding the bus
// through dbus-launch, and the exit statuses when it cannot serve. A second
// daemon beside one that serves is in faults_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/bus_fixture/daemon.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/calls.h"
#include "tests/support/cases.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

constexpr char kNameTaken[] = "name already taken";

CallResult OwnerOfServiceName(libdbus::Client& client) {
  return client.Call(BusDaemonCall("GetNameOwner", {Value::String(kBusName)}));
}

TEST(Startup, AnnouncesOnlyOnceItOwnsTheName) {
  TestBus bus;
  auto daemon = StartDaemon(bus);
  ASSERT_NE(daemon, nullptr);
  auto client = ConnectClient(bus.address());
  ASSERT_NE(client, nullptr);

  // Asked right after the line: the name must already be the daemon's.
  CallResult owner = OwnerOfServiceName(*client);
  ASSERT_TRUE(owner.ok()) << ToText(owner);
  ASSERT_EQ(owner->size(), 1u);
  EXPECT_EQ((*owner)[0].type(), 's');
  EXPECT_EQ(daemon->StdoutText(), std::string(kStartupLine) + "\n");
  EXPECT_TRUE(daemon->Running());
}

TEST(Startup, ExitsWithStatusOneWhenAnotherConnectionOwnsTheName) {
  TestBus bus;
  auto holder = ConnectClient(bus.address());
  ASSERT_NE(holder, nullptr);
  CallResult taken =
      holder->Call(BusDaemonCall("RequestName", {Value::String(kBusName), Value::Uint32(4)}));
  ASSERT_TRUE(taken.ok()) << ToText(taken);
  ASSERT_EQ(*taken, Value::List{Value::Uint32(1)});  // primary owner

  auto daemon = SpawnDaemon(bus);
  EXPECT_EQ(daemon->Wait(seconds(10)), 1);
  EXPECT_NE(daemon->StderrText().find(kNameTaken), std::string::npos) << daemon->StderrText();
  EXPECT_EQ(daemon->StdoutText(), "");
}

TEST(Startup, ExitsWithStatusTwoWhenNothingListensAtTheAddress) {
  TestBus bus;  // unused: the address below replaces it
  EnvOverrides env;
  env.set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/x";
  auto daemon = SpawnDaemon(bus, env);
  EXPECT_EQ(daemon->Wait(seconds(10)), 2);
  EXPECT_NE(daemon->StderrText(), "");
  EXPECT_EQ(daemon->StdoutText(), "");
}

// With no usable address in the environment and no runtime-directory bus,
// the daemon asks dbus-launch; a fake one on PATH points it at the test bus.
struct LauncherCase {
  const char* name;
  std::optional<std::string> address;  // nullopt: the variable is unset
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class StartupLauncher : public ::testing::TestWithParam<LauncherCase> {};

TEST_P(StartupLauncher, FindsTheBusThroughDbusLaunch) {
  const std::string runtime = "/run/user/" + std::to_string(getuid());
  for (const char* file : {"/bus", "/dbus-session"}) {
    if (std::filesystem::exists(runtime + file)) {
      GTEST_SKIP() << runtime + file << " exists: the daemon would use it before dbus-launch";
    }
  }
  TestBus bus;
  TempDir bin;
  bin.Write("dbus-launch",
            // With arguments it would be libdbus's own "autolaunch:" handling,
            // which the daemon must not leave the address to.
            "#!/bin/sh\n[ \"$#\" -eq 0 ] || { echo \"unexpected arguments: $*\" >&2; exit 1; }\n"
            "printf 'DBUS_SESSION_BUS_ADDRESS=%s\\nDBUS_SESSION_BUS_PID=1\\n' '" +
                bus.address() + "'\n",
            0755);
  const char* path = getenv("PATH");
  EnvOverrides env;
  env.set["PATH"] = bin.path() + ":" + (path ? path : "/usr/bin:/bin");
  if (GetParam().address) {
    env.set["DBUS_SESSION_BUS_ADDRESS"] = *GetParam().address;
  } else {
    env.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
  }
  auto daemon = StartDaemon(bus, env);
  ASSERT_NE(daemon, nullptr);

  auto client = ConnectClient(bus.address());
  ASSERT_NE(client, nullptr);
  CallResult alias = client->Call(ServiceCall("ReadAlias", {Value::String("default")}));
  EXPECT_TRUE(RepliedWith(alias, {Value::ObjectPath(kDefaultAliasPath)}));
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupLauncher,
                         ::testing::Values(LauncherCase{"Autolaunch", "autolaunch:"},
                                           LauncherCase{"Empty", ""},
                                           LauncherCase{"Unset", std::nullopt}),
                         CaseName<LauncherCase>);

}  // namespace
}  // namespace testing_support
