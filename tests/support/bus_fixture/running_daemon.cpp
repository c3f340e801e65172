/*
 * Brings up bus, daemon and client in that order, since each needs the one before it, and turns a
 * failure at any step into nullptr.
 */
#include "tests/support/bus_fixture/running_daemon.h"

#include <exception>
#include <iostream>
#include <utility>

namespace testing_support {

std::unique_ptr<libdbus::Client> ConnectClient(const std::string& address) {
  auto client = libdbus::Client::Connect(address);
  if (!client.ok()) {
    std::cerr << "cannot connect to " << address << ": " << client.error().message << "\n";
    return nullptr;
  }
  return std::move(*client);
}

std::unique_ptr<RunningDaemon> StartOnNewBus(EnvOverrides env, std::vector<std::string> wrapper) {
  auto d = std::make_unique<RunningDaemon>();
  try {
    d->bus = std::make_unique<TestBus>();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return nullptr;
  }
  d->process = StartDaemon(*d->bus, std::move(env), std::move(wrapper));
  // Returning early destroys what was already started, in reverse order of the members: client,
  // process, then bus.
  if (d->process == nullptr) return nullptr;
  d->client = ConnectClient(d->bus->address());
  if (d->client == nullptr) return nullptr;
  return d;
}

}  // namespace testing_support
