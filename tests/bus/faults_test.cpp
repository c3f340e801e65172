// The daemon when what is around it misbehaves: clients that vanish with
// calls in flight or never read, a bus that dies, a standard output that
// cannot be written, a second daemon. It keeps serving everyone else, keeps
// what it stores, and gives back the memory the misbehaving ones cost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/bus_fixture/daemon.h"
#include "tests/support/bus_fixture/pipeline.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Once the misbehaving clients are gone and the daemon is idle, its RSS may
// sit this far above where it was: the replies they asked for come to tens
// of MiB, and memory freed after them has to go back to the system, not stay
// with the daemon for good.
constexpr long kRssToleranceKiB = 8 * 1024;
constexpr int kStoredItems = 2000;  // makes an empty-query search reply ~90 KiB
// Fewer under a sanitizer, whose allocator keeps freed memory for a while:
// the replies of one burst already cost it hundreds of MiB.
constexpr int kCallsInFlight = kSanitizedBuild ? 200 : 1000;

// Calls from a well-behaved client on a thread of its own for as long as it
// runs; every reply must be the expected one.
class SteadyCaller {
 public:
  explicit SteadyCaller(const std::string& address) {
    client_ = ConnectClient(address);
    if (client_ != nullptr) thread_ = std::thread([this] { Loop(); });
  }
  ~SteadyCaller() { Stop(); }
  SteadyCaller(const SteadyCaller&) = delete;
  SteadyCaller& operator=(const SteadyCaller&) = delete;

  bool connected() const { return client_ != nullptr; }

  /// Blocks until `n` more calls have been answered correctly since the
  /// call; false if that takes longer than `timeout`.
  bool AnswersMore(long n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    const long target = good_ + n;
    return cv_.wait_for(lock, timeout, [&] { return good_ >= target; });
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Loop() {
    const Value attributes = Attributes({{"n", "7"}});
    for (long i = 0; !stop_; ++i) {
      const bool search = i % 2 == 0;
      CallResult r = search ? client_->Call(CollectionCall("SearchItems", {attributes}))
                            : client_->Call(ServiceCall("ReadAlias", {Value::String("default")}));
      const bool good =
          r.ok() && (search ? r->size() == 1 && r->front().array_size() == 1
                            : *r == Value::List{Value::ObjectPath(kDefaultAliasPath)});
      std::lock_guard lock(mu_);
      if (good) {
        ++good_;
      } else if (failures_.size() < 10) {
        failures_.push_back(ToText(r));
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<libdbus::Client> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  long good_ = 0;
  std::vector<std::string> failures_;
};

// The calls a misbehaving client sends: mostly whole-store searches, whose
// replies are large, and some Introspect calls.
MethodCall HeavyCall(int i) {
  switch (i % 4) {
    case 0:
    case 1:
      return CollectionCall("SearchItems", {Attributes({})});
    case 2:
      return ServiceCall("SearchItems", {Attributes({})});
    default:
      return Call(kServicePath, kIntrospectableInterface, "Introspect");
  }
}

// Sends `n` heavy calls and writes them all out, reading nothing.
bool SendHeavyCalls(libdbus::Client& client, int n) {
  for (int i = 0; i < n; ++i) {
    if (client.Send(HeavyCall(i)) == 0) return false;
  }
  client.Flush();
  return true;
}

class Faults : public FreshDaemonTest {
 protected:
  void SetUp() override {
    FreshDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    Pipeline fill(client(), 64, [this](std::uint64_t, CallResult&& r) {
      if (!r.ok()) ++fill_failures_;
    });
    for (int i = 0; i < kStoredItems; ++i) {
      fill.Send(
          CollectionCall("CreateItem",
                         CreateItemArgs(ItemProperties(Attributes({{"n", std::to_string(i)}})))),
          0);
    }
    fill.Drain();
    ASSERT_EQ(fill_failures_, 0);
  }

  pid_t pid() { return daemon().process->pid(); }

  // The RSS once the daemon is idle; -1 when it stays busy.
  long IdleRss() {
    if (!WaitUntilIdle(pid(), milliseconds(300), seconds(30))) return -1;
    return RssKiB(pid());
  }

  void ExpectRssNear(long base, const char* when) {
    const long now = IdleRss();
    ASSERT_GT(now, 0) << "the daemon stays busy";
    std::cout << "[ faults   ] daemon RSS " << base << " KiB -> " << now << " KiB " << when
              << " (peak " << ProcStatusKiB(pid(), "VmHWM").value_or(-1) << " KiB)\n";
    if (kSanitizedBuild) return;  // the sanitizer's allocator holds freed memory
    EXPECT_LE(now, base + kRssToleranceKiB) << when;
  }

  int fill_failures_ = 0;
};

TEST_F(Faults, ClientsThatDisconnectWithCallsInFlightCostNothingOnceGone) {
  const long base = IdleRss();
  ASSERT_GT(base, 0);
  {
    SteadyCaller steady(daemon().bus->address());
    ASSERT_TRUE(steady.connected());
    constexpr int kQuitters = 4;
    for (int q = 0; q < kQuitters; ++q) {
      SCOPED_TRACE("client " + std::to_string(q));
      std::string name;
      {
        auto quitter = ConnectClient(daemon().bus->address());
        ASSERT_NE(quitter, nullptr);
        name = quitter->UniqueName();
        ASSERT_TRUE(SendHeavyCalls(*quitter, kCallsInFlight));
      }  // closed with every reply unread
      EXPECT_TRUE(WaitForNameOwner(client(), name, false, seconds(20))) << "the bus keeps " << name;
      EXPECT_TRUE(steady.AnswersMore(20, seconds(20))) << "the other client is no longer served";
    }
    steady.Stop();
    EXPECT_EQ(steady.failures(), std::vector<std::string>{});
  }
  ExpectRssNear(base, "after the disconnected clients are gone");
  EXPECT_EQ(SearchCollection(client(), Attributes({})).size(),
            static_cast<std::size_t>(kStoredItems));
  EXPECT_TRUE(DaemonAnswers(client()));
  EXPECT_TRUE(daemon().process->Running()) << daemon().process->StderrText();
}

// A caller that sends its writes and leaves without waiting for the replies
// (as `dbus-send` without --print-reply does) still has them stored. Each
// sends a large CreateItem, which the worker takes, with small ones queued
// behind it; the worker is still busy with earlier callers' when each
// leaves. Only the bus may lose a few, as it does for any server.
TEST_F(Faults, CallersThatLeaveWithoutTheRepliesStillHaveTheirWritesStored) {
  constexpr int kQuitters = 20;
  constexpr int kSmallWrites = 4;
  std::vector<std::pair<std::string, std::string>> many = {{"from", "quitter"}};
  for (int i = 0; i < 20'000; ++i) many.emplace_back("k" + std::to_string(i), "v");
  const Value large = Attributes(many);
  const Value small = Attributes({{"from", "quitter"}});
  std::vector<std::string> names;
  for (int q = 0; q < kQuitters; ++q) {
    auto quitter = ConnectClient(daemon().bus->address());
    ASSERT_NE(quitter, nullptr);
    names.push_back(quitter->UniqueName());
    ASSERT_NE(quitter->Send(CollectionCall("CreateItem", CreateItemArgs(ItemProperties(large)))),
              0u);
    for (int i = 0; i < kSmallWrites; ++i) {
      ASSERT_NE(quitter->Send(CollectionCall("CreateItem", CreateItemArgs(ItemProperties(small)))),
                0u);
    }
    quitter->Flush();
  }  // each closed with every reply unread
  for (const std::string& name : names) {
    EXPECT_TRUE(WaitForNameOwner(client(), name, false, seconds(20))) << "the bus keeps " << name;
  }
  ASSERT_TRUE(WaitUntilIdle(pid(), milliseconds(300), seconds(60)));
  const std::size_t sent = kQuitters * (1 + kSmallWrites);
  const std::size_t stored = SearchCollection(client(), small).size();
  std::cout << "[ faults   ] " << stored << " of " << sent
            << " writes of departed callers stored\n";
  EXPECT_GE(stored * 100, sent * 98);
  EXPECT_LE(stored, sent);
}

TEST_F(Faults, ClientThatNeverReadsDoesNotStopOthersOrHoldMemory) {
  const long base = IdleRss();
  ASSERT_GT(base, 0);
  auto sleeper = ConnectClient(daemon().bus->address());
  ASSERT_NE(sleeper, nullptr);
  const std::string name = sleeper->UniqueName();
  {
    SteadyCaller steady(daemon().bus->address());
    ASSERT_TRUE(steady.connected());
    // A few rounds, so the replies pile up on the bus well past what the
    // sockets between them hold.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(SendHeavyCalls(*sleeper, kCallsInFlight));
      EXPECT_TRUE(steady.AnswersMore(20, seconds(20))) << "the other client is no longer served";
    }
    steady.Stop();
    EXPECT_EQ(steady.failures(), std::vector<std::string>{});
  }
  // The bus may hold the replies or have dropped the sleeper: either way
  // the daemon holds none of them.
  ExpectRssNear(base, "with the non-reading client still connected");
  EXPECT_TRUE(DaemonAnswers(client()));

  sleeper.reset();
  EXPECT_TRUE(WaitForNameOwner(client(), name, false, seconds(20))) << "the bus keeps " << name;
  ExpectRssNear(base, "after the non-reading client is gone");
  EXPECT_TRUE(DaemonAnswers(client()));
  EXPECT_TRUE(daemon().process->Running()) << daemon().process->StderrText();
}

TEST_F(Faults, DaemonOutlivesItsBusIdleUntilTerminated) {
  // The bus goes while a client keeps calls in flight.
  std::atomic<bool> stop{false};
  std::thread load([&, address = daemon().bus->address()] {
    auto c = ConnectClient(address);
    if (c == nullptr) return;
    Pipeline pipeline(*c, 16, [](std::uint64_t, CallResult&&) {});
    while (!stop && c->Connected()) pipeline.Send(HeavyCall(0), 0);
  });
  std::this_thread::sleep_for(milliseconds(200));
  daemon().bus->Kill();
  stop = true;
  load.join();

  Process& d = *daemon().process;
  std::this_thread::sleep_for(seconds(2));
  ASSERT_TRUE(d.Running()) << "the daemon ended with its bus; stderr:\n" << d.StderrText();
  const long ticks_before = CpuTicks(d.pid());
  std::this_thread::sleep_for(seconds(3));
  const long ticks_after = CpuTicks(d.pid());
  ASSERT_GE(ticks_before, 0);
  EXPECT_LT(ticks_after - ticks_before, 5) << "the daemon spins without its bus";
  EXPECT_TRUE(d.Running());

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(seconds(10)), 128 + SIGTERM);
}

// Standard output made unusable before the daemon starts: it cannot print
// its start-up line or session lines, and must serve all the same.
struct BrokenStdoutCase {
  const char* what;
  // A shell command run as `sh -c COMMAND BINARY FIFO`; it must exec the
  // daemon so the child is the daemon itself.
  const char* command;
  bool reader_closes_fifo;  // the test reads the start-up line, then closes
};

void PrintTo(const BrokenStdoutCase& c, std::ostream* os) { *os << c.what; }

class BrokenStdout : public ::testing::TestWithParam<BrokenStdoutCase> {};

TEST_P(BrokenStdout, DaemonServesAndOpenSessionStillAnswers) {
  const BrokenStdoutCase& c = GetParam();
  TestBus bus;
  TempDir dir;
  const std::string fifo = dir.path() + "/stdout";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = -1;
  if (c.reader_closes_fifo) {
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  EnvOverrides env;
  env.set["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Process d({"sh", "-c", c.command, kDaemonBinary, fifo}, env);
  auto client = ConnectClient(bus.address());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitForNameOwner(*client, kBusName, true, seconds(10)))
      << "the daemon did not take its name, or lost it; stderr:\n"
      << d.StderrText();

  if (reader >= 0) {
    // The start-up line follows the name: read it, then leave, so that
    // every later write finds no reader.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{reader, POLLIN, 0};
      poll(&p, 1, 100);
      char buf[256];
      ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(text, std::string(kStartupLine) + "\n");
    close(reader);
  }

  const Value input = Value::Variant(Value::String("x"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("OpenSession " + std::to_string(i));
    CallResult r = client->Call(ServiceCall("OpenSession", {Value::String("PLAIN"), input}));
    EXPECT_TRUE(RepliedWith(r, {input, Value::ObjectPath(kSessionPath)}));
  }
  EXPECT_TRUE(DaemonAnswers(*client));
  EXPECT_TRUE(d.Running()) << "stderr:\n" << d.StderrText();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(seconds(10)), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenStdout,
    ::testing::Values(BrokenStdoutCase{"Closed", "exec \"$0\" >&-", false},
                      BrokenStdoutCase{"FifoWhoseReaderLeft", "exec \"$0\" >\"$1\"", true},
                      BrokenStdoutCase{"DeviceFull", "exec \"$0\" >/dev/full", false}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(Faults, SecondDaemonExitsWhileTheFirstKeepsEveryItemUnderLoad) {
  constexpr int kItems = 100;
  const Value marker = Attributes({{"second-daemon", "kept"}});
  std::set<std::string> stored;
  for (int i = 0; i < kItems; ++i) {
    CallResult r = client().Call(CollectionCall(
        "CreateItem",
        CreateItemArgs(ItemProperties(
            Attributes({{"second-daemon", "kept"}, {"second-daemon-item", std::to_string(i)}})))));
    ASSERT_TRUE(r.ok()) << ToText(r);
    stored.insert((*r)[0].as_string());
  }
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kItems));

  SteadyCaller steady(daemon().bus->address());
  ASSERT_TRUE(steady.connected());
  auto second = SpawnDaemon(*daemon().bus);
  EXPECT_EQ(second->Wait(seconds(10)), 1);
  EXPECT_NE(second->StderrText().find("name already taken"), std::string::npos)
      << second->StderrText();
  EXPECT_EQ(second->StdoutText(), "");
  EXPECT_TRUE(steady.AnswersMore(20, seconds(20)));
  steady.Stop();
  EXPECT_EQ(steady.failures(), std::vector<std::string>{});

  std::vector<std::string> found = SearchCollection(client(), marker);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), stored);
  EXPECT_EQ(found.size(), stored.size());
  EXPECT_EQ(SearchCollection(client(), Attributes({})).size(),
            static_cast<std::size_t>(kStoredItems + kItems));
  EXPECT_TRUE(daemon().process->Running());
}

}  // namespace
}  // namespace testing_support
