/*
 * Launches the daemon binary as a child process on a given test bus. SpawnDaemon settles
 * environment and command line and returns at once; StartDaemon builds on it and hands back a
 * process only after the start-up line has appeared.
 */
#include "tests/support/bus_fixture/daemon.h"

#include <algorithm>
#include <iostream>
#include <utility>

#ifndef MEMSECRETD_BINARY
#error "MEMSECRETD_BINARY must name the built daemon"
#endif

namespace testing_support {

const char* const kDaemonBinary = MEMSECRETD_BINARY;

std::unique_ptr<Process> SpawnDaemon(const TestBus& bus, EnvOverrides env,
                                     std::vector<std::string> wrapper) {
  const char* kAddress = "DBUS_SESSION_BUS_ADDRESS";
  if (std::find(env.unset.begin(), env.unset.end(), kAddress) == env.unset.end()) {
    // try_emplace leaves an address the caller has set untouched.
    env.set.try_emplace(kAddress, bus.address());
  }
  std::vector<std::string> argv = std::move(wrapper);
  argv.emplace_back(kDaemonBinary);
  return std::make_unique<Process>(std::move(argv), std::move(env));
}

std::unique_ptr<Process> StartDaemon(const TestBus& bus, EnvOverrides env,
                                     std::vector<std::string> wrapper) {
  auto daemon = SpawnDaemon(bus, std::move(env), std::move(wrapper));
  if (daemon->WaitForStdoutLine(kStartupLine, kStartupTimeout)) return daemon;
  // Reached on a timeout and on an early end alike; Kill supplies the status for the report.
  int status = daemon->Kill();
  std::cerr << "memsecretd did not start (status " << status << ")\nstdout:\n"
            << daemon->StdoutText() << "\nstderr:\n"
            << daemon->StderrText() << "\n";
  return nullptr;
}

}  // namespace testing_support
