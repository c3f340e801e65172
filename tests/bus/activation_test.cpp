// Bus activation of the installed daemon: with nothing owning the name, the
// first call makes the bus run the Exec= line of the installed activation
// file. Also the directory order that the README's provider switch relies on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bus_fixture/installed_tree.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/calls.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/names.h"
#include "tests/support/process/tools.h"

namespace testing_support {
namespace {

// The bus does not stop what it started, and the daemon outlives the bus:
// whatever owns the name when the guard goes is sent SIGTERM (SIGKILL if it
// stays), while the bus still runs to reap it.
class StopActivatedDaemon {
 public:
  explicit StopActivatedDaemon(libdbus::Client& client) : client_(client) {}
  ~StopActivatedDaemon() {
    std::optional<pid_t> pid = NameOwnerPid(client_, kBusName);
    if (!pid) return;
    kill(*pid, SIGTERM);
    // Bounds a daemon that ignores SIGTERM; no measure of speed.
    if (!WaitForNameOwner(client_, kBusName, false, std::chrono::seconds(30))) kill(*pid, SIGKILL);
  }
  StopActivatedDaemon(const StopActivatedDaemon&) = delete;
  StopActivatedDaemon& operator=(const StopActivatedDaemon&) = delete;

 private:
  libdbus::Client& client_;
};

// Service directories a session bus may read, named for where they sit.
enum class ServiceDir {
  kInstalled,      // <prefix>/share/dbus-1/services, as installed
  kUserCopy,       // a per-user directory holding a copy of the installed file
  kOtherProvider,  // another provider's org.freedesktop.secrets.service
};

struct Case {
  const char* name;
  std::vector<ServiceDir> dirs;  // in the bus configuration's order
  bool starts_memsecretd;
};

TEST(ActivationTest, FirstCallStartsTheInstalledDaemonFromTheFirstDirectoryNamingIt) {
  TempDir tmp;
  const std::string prefix = tmp.path() + "/prefix";
  InstallResult install = InstallBuildTree(prefix);
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string installed_dir = prefix + "/share/dbus-1/services";

  // As the README's provider switch does: cp into ~/.local/share/dbus-1/services.
  const std::string user_dir = tmp.path() + "/home/.local/share/dbus-1/services";
  std::filesystem::create_directories(user_dir);
  std::filesystem::copy_file(installed_dir + "/memsecretd.service",
                             user_dir + "/memsecretd.service");
  // Another provider under the canonical file name; it never owns the name.
  const std::string other_dir = tmp.path() + "/other/share/dbus-1/services";
  std::filesystem::create_directories(other_dir);
  std::ofstream(other_dir + "/org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";

  const Case cases[] = {
      {"the installed file alone", {ServiceDir::kInstalled}, true},
      {"a per-user copy before another provider",
       {ServiceDir::kUserCopy, ServiceDir::kOtherProvider},
       true},
      {"another provider before the installed file",
       {ServiceDir::kOtherProvider, ServiceDir::kInstalled},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> config;
    for (ServiceDir dir : c.dirs) {
      const std::string& path = dir == ServiceDir::kInstalled  ? installed_dir
                                : dir == ServiceDir::kUserCopy ? user_dir
                                                               : other_dir;
      config.push_back("<servicedir>" + path + "</servicedir>");
    }
    TestBus bus(config);
    auto client = libdbus::Client::Connect(bus.address());
    ASSERT_TRUE(client.ok()) << client.error().message;
    ASSERT_EQ(NameHasOwner(**client, kBusName), false)
        << "something owns the name before the first call";
    StopActivatedDaemon stop(**client);

    CallResult reply = (*client)->Call(ServiceCall("ReadAlias", {Value::String(kDefaultAlias)}));
    if (bus.kind() == BusKind::kDbusBroker) {
      // dbus-broker starts a service only as a systemd unit, through the
      // user manager it runs under; started without one, as here, it fails
      // every activation, whatever the files say.
      EXPECT_EQ(ErrorOf(reply), (BusError{"org.freedesktop.DBus.Error.NameHasNoOwner",
                                          "Could not activate remote peer: unit failed."}));
      EXPECT_EQ(NameHasOwner(**client, kBusName), false);
      continue;
    }
    if (!c.starts_memsecretd) {
      ASSERT_FALSE(reply.ok());
      // The other provider's Exec= ran, and exited without taking the name.
      EXPECT_EQ(reply.error().name.rfind("org.freedesktop.DBus.Error.Spawn.", 0), 0u)
          << reply.error().name << ": " << reply.error().message;
      continue;
    }
    ASSERT_TRUE(RepliedWith(reply, {Value::ObjectPath(kDefaultAliasPath)})) << "bus stderr:\n"
                                                                            << bus.StderrText();

    // The bus ran the installed daemon, not the one in the build tree.
    std::optional<pid_t> pid = NameOwnerPid(**client, kBusName);
    ASSERT_TRUE(pid.has_value());
    std::string cmdline = ReadTextFile("/proc/" + std::to_string(*pid) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), prefix + "/bin/memsecretd");
  }
}

}  // namespace
}  // namespace testing_support
