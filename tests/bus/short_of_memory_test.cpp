// The daemon short of memory: a call it cannot find room for is refused,
// and it goes on serving. Run with a cap on the daemon's address space, set
// once it is up, a little above what it maps then.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "bus/bus_error.h"
#include "bus/wire/header.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/names.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/raw/raw_client.h"

namespace testing_support {
namespace {

// Room for the daemon's small allocations, far less than the call below.
constexpr long kHeadroomKiB = 32 * 1024;
// In two arrays: one may hold at most 64 MiB.
constexpr std::size_t kArrayBytes = std::size_t{48} << 20;

TEST(ShortOfMemory, ACallThereIsNoRoomForIsRefusedWithFailedAndTheDaemonServesOn) {
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  // Up means serving: the serving thread and the worker start after the
  // start-up line (and the daemon's confinement), and their stacks must be
  // mapped before the cap is measured. Once a call is answered, both are.
  ASSERT_TRUE(DaemonAnswers(*d->client));
  const std::optional<long> mapped = ProcStatusKiB(pid, "VmSize");
  ASSERT_TRUE(mapped.has_value());
  const rlimit cap{static_cast<rlim_t>(*mapped + kHeadroomKiB) * 1024,
                   static_cast<rlim_t>(*mapped + kHeadroomKiB) * 1024};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &cap, nullptr), 0);

  auto raw = RawClient::Connect(d->bus->address());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  auto reply = (*raw)->Call(kBusName, "/", kPeerInterface, "Ping",
                            {Value::ByteArray(Value::Bytes(kArrayBytes, 1)),
                             Value::ByteArray(Value::Bytes(kArrayBytes, 2))},
                            30000);
  ASSERT_TRUE(reply.ok()) << "no reply to a call the daemon had no room for: "
                          << reply.error().message << "\ndaemon: " << d->process->StderrText();
  EXPECT_TRUE(reply->is_error);
  EXPECT_EQ(reply->error_name, bus::errors::kFailed);
  ASSERT_TRUE(d->process->Running()) << "the daemon ended; stderr:\n" << d->process->StderrText();
  EXPECT_TRUE(DaemonAnswers(*d->client)) << "the daemon no longer answers";
  auto fresh = ConnectClient(d->bus->address());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(DaemonAnswers(*fresh)) << "a new caller is not answered";
}

}  // namespace
}  // namespace testing_support
