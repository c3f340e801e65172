// A daemon on a bus of its own with a connected client, and the two gtest
// fixtures built on it: one daemon per suite, or one per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/bus_fixture/daemon.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/process/process.h"

namespace testing_support {

/// Connects and says Hello; nullptr, with the reason on std::cerr, on failure.
std::unique_ptr<libdbus::Client> ConnectClient(const std::string& address);

/// A bus of its own, the daemon serving on it, and one connected client.
struct RunningDaemon {
  std::unique_ptr<TestBus> bus;
  std::unique_ptr<Process> process;
  std::unique_ptr<libdbus::Client> client;
};

/// nullptr, with the reason on std::cerr, when the bus, the daemon or the
/// client does not come up. `env` and `wrapper` as for SpawnDaemon.
std::unique_ptr<RunningDaemon> StartOnNewBus(EnvOverrides env = {},
                                             std::vector<std::string> wrapper = {});

/// One daemon for a whole suite: for tests whose calls no other test of the
/// suite observes.
class SharedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = StartOnNewBus(); }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    ASSERT_NE(shared_, nullptr) << "the suite's daemon did not start";
    ASSERT_TRUE(shared_->process->Running()) << "the daemon ended; stderr:\n"
                                             << shared_->process->StderrText();
  }

  static RunningDaemon& daemon() { return *shared_; }
  static libdbus::Client& client() { return *shared_->client; }

 private:
  static inline std::unique_ptr<RunningDaemon> shared_;
};

/// A daemon of its own for each test: for tests that depend on numbering or
/// on the daemon's whole output.
class FreshDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = StartOnNewBus();
    ASSERT_NE(daemon_, nullptr) << "the daemon did not start";
  }

  RunningDaemon& daemon() { return *daemon_; }
  libdbus::Client& client() { return *daemon_->client; }

 private:
  std::unique_ptr<RunningDaemon> daemon_;
};

}  // namespace testing_support
