// Starting the built memsecretd against a TestBus. Kept free of gtest so the
// caller decides how to fail: ASSERT_NE(daemon, nullptr).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/process/process.h"

namespace testing_support {

/// The built daemon (the fixture's target carries its path).
extern const char* const kDaemonBinary;

/// What the daemon writes to stdout once it owns its name and serves.
inline constexpr const char* kStartupLine =
    "Listening on org.freedesktop.secrets / /org/freedesktop/secrets ...";

/// How long StartDaemon waits for the start-up line: a bound for a daemon
/// that does not come up, no measure of speed.
inline constexpr std::chrono::seconds kStartupTimeout{10};

/// Starts the daemon with DBUS_SESSION_BUS_ADDRESS naming `bus`; does not
/// wait. `env` is applied on top, so it may replace or unset that address
/// too. A `wrapper` (`prlimit --nofile=...`, `setpriv --reuid=...`) runs the
/// daemon in its place, the daemon's path after its arguments; it must exec
/// the daemon, so that the pid is the daemon's.
std::unique_ptr<Process> SpawnDaemon(const TestBus& bus, EnvOverrides env = {},
                                     std::vector<std::string> wrapper = {});

/// SpawnDaemon, then waits for the start-up line. Returns nullptr, after
/// writing what the daemon printed to std::cerr, if the line does not come
/// in time or the daemon ends first.
std::unique_ptr<Process> StartDaemon(const TestBus& bus, EnvOverrides env = {},
                                     std::vector<std::string> wrapper = {});

}  // namespace testing_support
