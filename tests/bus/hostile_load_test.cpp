// The daemon under hostile load: floods of fds, of huge replies and of
// abandoned calls must not cost it its name, its memory or its answers to
// other callers; and each caller's calls take effect in the order sent.
//
// HostileLoad*   the floods F1, F2 and F4 of scripts/bench, smaller; and
//                huge calls, a burst of 1,000 searching callers, and a new
//                caller after 1,000 vanish (F6, F7 and F4's fresh call).
// CallerOrder.*  one connection pipelines write-then-read pairs while other
//                clients load the daemon; every read sees its write.
//
// No timing is asserted beyond "answered within 2 s". Sanitizer builds run a
// tenth of the stores and skip the memory bounds (their allocators hold
// freed memory back). A daemon whose RSS passes 4 GiB is killed and the test
// fails: a flood must not take the machine's memory with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include "tests/support/bus_fixture/fill.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/cases.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/process/tools.h"
#include "tests/support/values.h"
#include "util/open_files_limit.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kAnswerMs = 2000;  // "answered within 2 s"
constexpr long kRssCapKiB = 4L << 20;
constexpr double kIdleRssRatio = 1.5;

std::size_t Scaled(std::size_t n) { return kSanitizedBuild ? n / 10 : n; }

// How many lines of text are exactly line.
long CountLines(const std::string& text, std::string_view line) {
  long n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == line) ++n;
    start = end + 1;
  }
  return n;
}

rlim_t OwnSoftFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur == RLIM_INFINITY ? 1 << 20 : r.rlim_cur;
}

rlim_t OwnHardFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_max == RLIM_INFINITY ? 1 << 20 : r.rlim_max;
}

// The daemon on a bus of its own, started through prlimit with a soft limit
// of 1024 open files and the given hard limit (prlimit executes the daemon,
// so the pid is the daemon's).
std::unique_ptr<RunningDaemon> StartWithFdLimit(rlim_t hard) {
  // The test's own fd limit, raised to the hard limit: the test bus
  // inherits it, and holds the fds of every message queued for the daemon.
  util::RaiseOpenFilesLimit();
  return StartOnNewBus({}, {"prlimit", "--nofile=1024:" + std::to_string(hard)});
}

// Kills the daemon if its RSS passes the cap, for as long as it lives, and
// keeps the highest RSS it saw (read every 20 ms).
class RssGuard {
 public:
  explicit RssGuard(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long rss = RssKiB(pid);
            peak_kib_ = std::max(peak_kib_.load(), rss);
            if (rss > kRssCapKiB) {
              kill(pid, SIGKILL);
              fired_ = true;
              return;
            }
            std::this_thread::sleep_for(milliseconds(20));
          }
        }) {}
  bool fired() const { return fired_; }
  long peak_kib() const { return peak_kib_; }
  void ResetPeak() { peak_kib_ = 0; }

 private:
  std::atomic<bool> fired_{false};
  std::atomic<long> peak_kib_{0};
  std::jthread thread_;
};

MethodCall EmptySearch() { return ServiceCall("SearchItems", {Attributes({})}); }

// Connections that each keep one copy of a call in flight until stopped,
// dropping the replies unread (they are megabytes each).
class CallLoops {
 public:
  CallLoops(const std::string& address, unsigned connections, MethodCall call) {
    for (unsigned i = 0; i < connections; ++i) {
      threads_.emplace_back([address, call](std::stop_token stop) {
        auto client = ConnectClient(address);
        if (!client) return;
        while (!stop.stop_requested() && client->Send(call) != 0) {
          std::uint32_t serial = 0;
          while (serial == 0 && !stop.stop_requested() && client->Connected()) {
            serial = client->WaitAny(100);
          }
          if (serial != 0) client->Forget(serial);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// A fresh connection's call, answered (successfully) within timeout_ms.
::testing::AssertionResult FreshCallAnswered(const std::string& address, const MethodCall& call,
                                             int timeout_ms = kAnswerMs) {
  auto client = ConnectClient(address);
  if (!client) return ::testing::AssertionFailure() << "cannot connect";
  const auto start = std::chrono::steady_clock::now();
  CallResult r = client->Call(call, timeout_ms);
  const auto ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (!r.ok()) {
    return ::testing::AssertionFailure() << call.member << " from a fresh connection: " << ToText(r)
                                         << " after " << ms.count() << " ms";
  }
  return ::testing::AssertionSuccess();
}

// Whether the daemon process (not just anyone) owns the name.
bool OwnsName(libdbus::Client& client, pid_t pid) { return NameOwnerPid(client, kBusName) == pid; }

// Waits until the daemon has been idle a while, then checks that its RSS
// comes back to within a bound of the RSS it had once filled, within 10 s.
// Idle is judged by its CPU time, which on a loaded machine can pause
// while work is left: the time after it lets that work finish.
void ExpectMemoryGivenBack(pid_t pid, long filled_kib) {
  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(500), seconds(120)))
      << "the daemon was still busy 120 s after the flood";
  if (kSanitizedBuild) {
    std::cout << "RSS not bounded under a sanitizer: its allocator holds freed memory\n";
    return;
  }
  const double bound = kIdleRssRatio * static_cast<double>(filled_kib);
  long idle_kib = RssKiB(pid);
  for (int i = 0; i < 50 && static_cast<double>(idle_kib) > bound; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    idle_kib = RssKiB(pid);
  }
  EXPECT_LE(static_cast<double>(idle_kib), bound)
      << "RSS after filling " << filled_kib << " KiB, 10 s after the flood ended " << idle_kib
      << " KiB";
}

// --- F1: fds ------------------------------------------------------------------

class HostileLoadFds : public ::testing::TestWithParam<bool> {};

// Three connections search the whole store in a loop while another pipelines
// 5,000 no-reply OpenSession calls carrying 16 fds each in their variant.
// The daemon runs with a soft limit of 1024 fds; the parameter says whether
// its hard limit is 1024 too (so it cannot raise the soft one).
TEST_P(HostileLoadFds, FdFloodKeepsTheNameAndGivesTheFdsBack) {
  const bool hard_1024 = GetParam();
  auto d = StartWithFdLimit(hard_1024 ? 1024 : OwnHardFdLimit());
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  ASSERT_EQ(FillStore(d->bus->address(), Scaled(100'000)), 0u);
  const long idle_fds = FdCount(pid);
  ASSERT_GT(idle_fds, 0);

  std::vector<bus::UnixFd> fds;
  for (int i = 0; i < 16; ++i) fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Value::List fields;
  for (const bus::UnixFd& fd : fds) fields.push_back(Value::Fd(fd));
  int sent = 0;
  const MethodCall flood = NoReply(
      ServiceCall("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::Struct(fields))}));
  {
    CallLoops searches(d->bus->address(), 3, EmptySearch());
    auto flooder = ConnectClient(d->bus->address());
    ASSERT_NE(flooder, nullptr);
    std::this_thread::sleep_for(milliseconds(300));
    // The bus holds the fds of every call it has not yet handed on, under
    // the fd limit it inherits from this process: past it, the bus itself
    // drops calls. So the flood keeps a window in flight, at most 4,096 fds
    // (four times the daemon's soft limit), by a Ping that comes back only
    // once the daemon has read everything sent before it.
    const int window = static_cast<int>(std::min<rlim_t>(256, OwnSoftFdLimit() / 64));
    for (; sent < 5000; ++sent) {
      if (flooder->Send(flood) == 0) break;
      // This process holds the fds of every message it has not yet written.
      if (sent % 32 == 31) flooder->Flush();
      if (sent % window == window - 1) {
        CallResult pong = flooder->Call(Call(kServicePath, kPeerInterface, "Ping"), 60000);
        ASSERT_TRUE(pong.ok()) << "Ping after " << sent + 1 << " calls: " << ToText(pong);
      }
    }
    flooder->Flush();
    std::this_thread::sleep_for(seconds(2));
  }
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  ASSERT_TRUE(d->process->Running()) << d->process->StderrText();
  EXPECT_TRUE(OwnsName(*d->client, pid)) << "the daemon lost org.freedesktop.secrets";
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(), Call(kServicePath, kPeerInterface, "Ping")));
  // Every call of the flood reached the daemon, fds and all (each one that
  // runs prints its session line): the bus refuses fd-carrying calls to a
  // connection that did not agree to fd passing.
  EXPECT_TRUE(WaitForStdoutLineCount(*d->process, kSessionPath, 5000, seconds(30)))
      << "sent " << sent
      << ", session lines: " << CountLines(d->process->StdoutText(), kSessionPath)
      << "; stderr: " << d->process->StderrText();
  // The fds of the flood are closed once its calls are done.
  long fds_now = FdCount(pid);
  for (int i = 0; i < 100 && fds_now > idle_fds + 16; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    fds_now = FdCount(pid);
  }
  EXPECT_LE(fds_now, idle_fds + 16) << "fds before the flood: " << idle_fds;
}

INSTANTIATE_TEST_SUITE_P(SoftLimit1024, HostileLoadFds, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return param_info.param ? std::string("Hard1024")
                                                   : std::string("HardOurs");
                         });

// --- F2 and F4: huge replies ----------------------------------------------------

// Ten rounds of four parallel searches of the whole store (200,000 items: a
// reply of about 11 MB each). While the last round is in flight a fresh
// connection's call is answered; afterwards the memory goes back.
TEST(HostileLoadSearch, ParallelWholeStoreSearchesGiveTheMemoryBack) {
  auto d = StartWithFdLimit(OwnHardFdLimit());
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  ASSERT_EQ(FillStore(d->bus->address(), Scaled(200'000)), 0u);
  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(300), seconds(30)));
  const long filled_kib = RssKiB(pid);

  constexpr unsigned kParallel = 4;
  constexpr unsigned kRounds = 10;
  std::vector<std::unique_ptr<libdbus::Client>> clients;
  for (unsigned i = 0; i < kParallel; ++i) {
    clients.push_back(ConnectClient(d->bus->address()));
    ASSERT_NE(clients.back(), nullptr);
  }
  std::atomic<unsigned> answered{0};
  for (unsigned round = 0; round < kRounds; ++round) {
    std::vector<std::uint32_t> serials;
    for (auto& c : clients) serials.push_back(c->Send(EmptySearch()));
    for (auto& c : clients) c->Flush();
    if (round + 1 == kRounds) {
      EXPECT_TRUE(FreshCallAnswered(d->bus->address(),
                                    ServiceCall("ReadAlias", {Value::String("default")})));
    }
    for (unsigned i = 0; i < kParallel; ++i) {
      if (serials[i] != 0 && clients[i]->WaitAny(120000) == serials[i]) {
        clients[i]->Forget(serials[i]);
        ++answered;
      }
    }
  }
  clients.clear();
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  EXPECT_EQ(answered, kParallel * kRounds);
  ExpectMemoryGivenBack(pid, filled_kib);
}

// 150 connections send 20 calls each, three of them searches of the whole
// store (50,000 items: about 2.8 MB a reply), and close with every reply unread. A fresh
// connection's call right after is answered within 2 s, and the memory
// goes back.
TEST(HostileLoadSearch, AbandonedCallsNeitherBlockOthersNorKeepMemory) {
  auto d = StartWithFdLimit(OwnHardFdLimit());
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  ASSERT_EQ(FillStore(d->bus->address(), Scaled(50'000)), 0u);
  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(300), seconds(30)));
  const long filled_kib = RssKiB(pid);

  const MethodCall cheap[] = {Call(kServicePath, kPeerInterface, "Ping"),
                              ServiceCall("ReadAlias", {Value::String("default")}),
                              ServiceCall("SearchItems", {Attributes({{"id", "7"}})}),
                              CollectionCall("GetAll", {Value::String(kCollectionInterface)})};
  std::vector<std::unique_ptr<libdbus::Client>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(ConnectClient(d->bus->address()));
    ASSERT_NE(clients.back(), nullptr);
  }
  for (auto& c : clients) {
    for (int i = 0; i < 20; ++i) {
      c->Send(i == 5 || i == 12 || i == 19 ? EmptySearch() : cheap[i % 4]);
    }
    c->Flush();
    c.reset();  // closed, the replies unread
  }
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(),
                                ServiceCall("SearchItems", {Attributes({{"id", "7"}})})));
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  ExpectMemoryGivenBack(pid, filled_kib);
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(), Call(kServicePath, kPeerInterface, "Ping")));
}

// --- Huge calls, a burst of callers, callers that vanish ----------------------

// A CreateItem of about 110 MB (the protocol allows 128 MiB): `attributes`
// attributes of 24 bytes each on the wire, {"caller": "huge"} among them, and
// a secret of secret_bytes.
MethodCall HugeCreateItem(std::size_t attributes, std::size_t secret_bytes) {
  return BigCreateItem({{"caller", "huge"}}, attributes, secret_bytes);
}

// Pings the daemon on a connection of its own, one call at a time every
// 10 ms, for as long as it lives; keeps the slowest answer and the calls
// that got none within 1 s, counting those made while in flight. Between
// Pings it asks the bus for its id, so that the figures printed tell the
// daemon's delays from the bus's.
class PingProbe {
 public:
  explicit PingProbe(const std::string& address) : client_(ConnectClient(address)) {
    if (!client_) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      const MethodCall ping = Call(kServicePath, kPeerInterface, "Ping");
      const MethodCall bus_id = BusDaemonCall("GetId", {});
      while (!stop.stop_requested()) {
        const bool during = in_flight_;
        const long ms = TimedMs(ping, during ? &unanswered_ : nullptr);
        const long bus_ms = TimedMs(bus_id, nullptr);
        if (during) {
          ++pings_during_;
          max_ms_ = std::max(max_ms_.load(), ms);
          bus_max_ms_ = std::max(bus_max_ms_.load(), bus_ms);
        }
        if (!client_->Connected()) return;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  bool ok() const { return client_ != nullptr; }
  void SetInFlight(bool on) { in_flight_ = on; }
  long pings_during() const { return pings_during_; }
  long unanswered() const { return unanswered_; }
  long max_ms() const { return max_ms_; }
  long bus_max_ms() const { return bus_max_ms_; }

  // Within 2 s, as every other bound here. The loop should answer in
  // milliseconds, and 1 s would show a stall closer; but the daemon's Ping
  // still takes up to about 1 s beside four huge calls on 2 cores (the bus
  // answering in a few ms meanwhile), and a bound that close would flake.
  // The benchmark's F6 prints the figures against their target.
  static constexpr int kProbeMs = kAnswerMs;

 private:
  long TimedMs(const MethodCall& call, std::atomic<long>* failures) {
    const auto start = std::chrono::steady_clock::now();
    CallResult r = client_->Call(call, kProbeMs);
    if (!r.ok() && failures != nullptr) ++*failures;
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  std::unique_ptr<libdbus::Client> client_;
  std::atomic<bool> in_flight_{false};
  std::atomic<long> pings_during_{0};
  std::atomic<long> unanswered_{0};
  std::atomic<long> max_ms_{0};
  std::atomic<long> bus_max_ms_{0};
  std::jthread thread_;
};

class HostileLoadHugeCalls : public ::testing::TestWithParam<unsigned> {};

// One CreateItem of about 110 MB (2,000,000 attributes and a 60 MiB secret)
// from each of the parameter's callers at once. While they are in flight,
// the daemon keeps answering a Ping within 2 s; each huge call is stored or
// refused with LimitsExceeded, never left unanswered. Sanitizer builds send
// a tenth of the attributes and a 20 MiB secret: still past one caller's
// share of the call budget, so the same path is taken.
TEST_P(HostileLoadHugeCalls, OthersAreAnsweredAndEveryHugeCallGetsItsReply) {
  const unsigned callers = GetParam();
  const std::size_t secret_bytes = (kSanitizedBuild ? 20 : 60) * std::size_t{1} << 20;
  const int reply_ms = kSanitizedBuild ? 600'000 : 120'000;
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  const MethodCall huge = HugeCreateItem(Scaled(2'000'000), secret_bytes);
  std::vector<std::unique_ptr<libdbus::Client>> clients;
  for (unsigned i = 0; i < callers; ++i) {
    clients.push_back(ConnectClient(d->bus->address()));
    ASSERT_NE(clients.back(), nullptr);
  }
  PingProbe probe(d->bus->address());
  ASSERT_TRUE(probe.ok());

  std::vector<CallResult> replies(callers, BusError::Failed("not sent"));
  std::vector<char> cut_off(callers, 0);  // the bus closed the caller's connection
  probe.SetInFlight(true);
  {
    std::barrier start(callers);
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const std::uint32_t serial = clients[i]->Send(huge);
        if (serial == 0) return;
        clients[i]->Flush();
        replies[i] = clients[i]->Wait(serial, reply_ms);
        cut_off[i] = clients[i]->Connected() ? 0 : 1;
      });
    }
  }
  probe.SetInFlight(false);
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  ASSERT_TRUE(d->process->Running()) << d->process->StderrText();

  // dbus-broker disconnects a sender whose messages in flight pass its
  // user's quota, before the daemon has seen them: the bus's doing, not a
  // call left unanswered.
  const bool broker = d->bus->kind() == BusKind::kDbusBroker;
  std::size_t stored = 0, cut_by_broker = 0;
  for (unsigned i = 0; i < callers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    if (replies[i].ok()) {
      ++stored;
      continue;
    }
    if (broker && cut_off[i] != 0) {
      ++cut_by_broker;
      continue;
    }
    EXPECT_EQ(ErrorOf(replies[i]).name, bus::errors::kLimitsExceeded) << ToText(replies[i]);
  }
  std::cout << "[ huge     ] " << callers << " callers: " << stored << " stored, " << cut_by_broker
            << " cut off by dbus-broker; probe " << probe.pings_during()
            << " Pings meanwhile, slowest " << probe.max_ms()
            << " ms (the bus's GetId: " << probe.bus_max_ms() << " ms)\n";
  // A caller holding nothing else may send a message as large as the
  // protocol allows: the first to come is served.
  EXPECT_GE(stored, 1u);
  // A call whose caller was cut off after the bus passed it on may be
  // stored without its reply reaching anyone.
  const std::size_t found = SearchCollection(*d->client, Attributes({{"caller", "huge"}})).size();
  EXPECT_GE(found, stored) << "a call answered with success is not stored";
  EXPECT_LE(found, stored + cut_by_broker) << "a call refused or unanswered is stored";
  EXPECT_GE(probe.pings_during(), 2) << "the huge calls were answered too soon to probe";
  EXPECT_EQ(probe.unanswered(), 0) << "Pings not answered within " << PingProbe::kProbeMs
                                   << " ms while the huge calls were in flight";
  EXPECT_TRUE(OwnsName(*d->client, pid)) << "the daemon lost org.freedesktop.secrets";
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(), Call(kServicePath, kPeerInterface, "Ping")));
}

INSTANTIATE_TEST_SUITE_P(Callers, HostileLoadHugeCalls, ::testing::Values(1u, 4u),
                         [](const auto& param_info) {
                           return "From" + std::to_string(param_info.param);
                         });

// A thousand connections, made before the test's clock starts.
std::vector<std::unique_ptr<libdbus::Client>> ConnectMany(const std::string& address,
                                                          std::size_t n) {
  std::vector<std::unique_ptr<libdbus::Client>> clients;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(ConnectClient(address));
    if (!clients.back()) return {};
  }
  return clients;
}

// 1,000 callers each send one search of the whole store (25,000 items) at
// the same moment. Every one is answered with its items, and the daemon's
// RSS meanwhile stays within 256 MiB of where it was: the work it takes on
// is bounded, not one reply's worth per caller (1.4 GB in all). The
// benchmark's burst (F7) searches 100,000 items; here a quarter keeps the
// 1.4 GB of replies through the bus near 30 s of 2 cores. Sanitizer builds
// search 2,000 items (at a tenth the burst alone took 90 s under TSan on 2
// cores), and skip the bound (their allocators hold freed memory back).
TEST(HostileLoadSearchBurst, ThousandCallersAreAllAnsweredWithinBoundedMemory) {
  constexpr std::size_t kCallers = 1000;
  constexpr unsigned kSenders = 20;  // threads, each with a slice of the callers
  // How long a socket with something to read is read in turn: at least
  // 2 ms, since the client counts what is left of its timeout in whole
  // milliseconds.
  constexpr int kSweepMs = 2;
  constexpr long kPeakAllowanceKiB = 256 * 1024;
  const std::size_t items = kSanitizedBuild ? 2'000 : 25'000;
  auto d = StartWithFdLimit(OwnHardFdLimit());
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  ASSERT_EQ(FillStore(d->bus->address(), items), 0u);
  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(300), seconds(60)));
  auto clients = ConnectMany(d->bus->address(), kCallers);
  ASSERT_EQ(clients.size(), kCallers);
  const long before_kib = RssKiB(pid);
  guard.ResetPeak();

  std::atomic<std::size_t> answered{0}, errors{0}, unanswered{0};
  const auto deadline = std::chrono::steady_clock::now() + seconds(kSanitizedBuild ? 900 : 300);
  {
    std::barrier start(kSenders);
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < kSenders; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::pair<libdbus::Client*, std::uint32_t>> mine;
        for (std::size_t i = t; i < kCallers; i += kSenders) mine.emplace_back(clients[i].get(), 0);
        start.arrive_and_wait();
        for (auto& [c, serial] : mine) serial = c->Send(EmptySearch());
        for (auto& [c, serial] : mine) c->Flush();
        // Each reply is read as it comes (and dropped unparsed, megabytes
        // each), so that the bus need not hold them: the sockets with
        // something to read, in turn.
        std::size_t left = mine.size();
        std::vector<pollfd> fds;
        for (auto& [c, serial] : mine) fds.push_back({c->SocketFd(), POLLIN, 0});
        while (left > 0 && std::chrono::steady_clock::now() < deadline) {
          if (poll(fds.data(), fds.size(), 100) <= 0) continue;
          for (std::size_t i = 0; i < mine.size(); ++i) {
            auto& [c, serial] = mine[i];
            if (serial == 0 || fds[i].revents == 0 || c->WaitAny(kSweepMs) != serial) continue;
            ++(c->IsError(serial) ? errors : answered);
            c->Forget(serial);
            serial = 0;
            fds[i].fd = -1;
            --left;
          }
        }
        unanswered += left;
      });
    }
  }
  const long peak_kib = guard.peak_kib();
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  std::cout << "[ burst    ] " << kCallers << " searches of " << items << " items: " << answered
            << " answered; daemon RSS " << before_kib << " KiB, peak " << peak_kib << " KiB\n";
  EXPECT_EQ(answered, kCallers) << errors << " error replies, " << unanswered << " unanswered";
  // One reply read in full: the whole store.
  CallResult whole = clients.front()->Call(EmptySearch(), 60000);
  ASSERT_TRUE(whole.ok()) << ToText(whole);
  EXPECT_EQ(Strings((*whole)[0]).size(), items);
  clients.clear();
  if (!kSanitizedBuild) {
    EXPECT_LE(peak_kib, before_kib + kPeakAllowanceKiB)
        << "RSS peak during the burst, against " << before_kib << " KiB before";
  }
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(), Call(kServicePath, kPeerInterface, "Ping")));
}

// 1,000 connections each send 20 calls, three of them searches of the whole
// store (10,000 items), and vanish with every reply unread. A new caller
// right after is answered, both a call the event loop answers and one that
// needs the store. The new call comes after the 20,000 sent before it, and
// the daemon learns that their callers are gone only after it has read
// them: on 2 cores, or beside other tests, it is answered after 1-2 s today
// (the benchmark's F4 prints the figure against its 1 s target), so the
// bound here is 10 s: it catches a daemon that stops answering, not a slow
// one. Sanitizer builds have a tenth of the callers as well as of the
// store, each call several times slower to read there.
TEST(HostileLoadVanished, NewCallerAfterAThousandVanishIsAnswered) {
  const std::size_t callers = Scaled(1000);
  auto d = StartWithFdLimit(OwnHardFdLimit());
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  RssGuard guard(pid);
  ASSERT_EQ(FillStore(d->bus->address(), Scaled(10'000)), 0u);
  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(300), seconds(30)));
  auto clients = ConnectMany(d->bus->address(), callers);
  ASSERT_EQ(clients.size(), callers);

  const MethodCall cheap[] = {Call(kServicePath, kPeerInterface, "Ping"),
                              ServiceCall("ReadAlias", {Value::String("default")}),
                              ServiceCall("SearchItems", {Attributes({{"id", "7"}})}),
                              CollectionCall("GetAll", {Value::String(kCollectionInterface)}),
                              Call(kServicePath, kIntrospectableInterface, "Introspect")};
  for (auto& c : clients) {
    for (int i = 0; i < 20; ++i) {
      c->Send(i == 5 || i == 12 || i == 19 ? EmptySearch() : cheap[i % 5]);
    }
    c->Flush();
  }
  clients.clear();  // all vanish, the replies unread
  constexpr int kNewCallerMs = 10'000;
  EXPECT_TRUE(FreshCallAnswered(d->bus->address(), Call(kServicePath, kPeerInterface, "Ping"),
                                kNewCallerMs));
  EXPECT_TRUE(FreshCallAnswered(
      d->bus->address(), ServiceCall("SearchItems", {Attributes({{"id", "7"}})}), kNewCallerMs));
  ASSERT_FALSE(guard.fired()) << "the daemon's RSS passed " << kRssCapKiB << " KiB";
  EXPECT_TRUE(OwnsName(*d->client, pid)) << "the daemon lost org.freedesktop.secrets";
}

// --- Order per caller -------------------------------------------------------------

// A write and the read that must see it.
struct OrderCase {
  const char* name;
  std::function<MethodCall(int n)> write;
  std::function<MethodCall(int n)> read;
  /// Whether read_reply shows write n, whose reply was write_reply; if not,
  /// the error says what it shows.
  std::function<bus::Result<bus::Unit>(int n, const CallResult& write_reply,
                                       const CallResult& read_reply)>
      sees;
};

std::string OrderTag(int n) { return "order-" + std::to_string(n); }
std::string AliasTarget(int n) {
  return "/org/freedesktop/secrets/collection/c" + std::to_string(n);
}

const OrderCase kOrderCases[] = {
    {"CreateItemThenSearchItems",
     [](int n) {
       return CollectionCall("CreateItem",
                             CreateItemArgs(ItemProperties(Attributes({{"order", OrderTag(n)}}))));
     },
     [](int n) {
       return ServiceCall("SearchItems", {Attributes({{"order", OrderTag(n)}})});
     },
     [](int, const CallResult& w, const CallResult& r) -> bus::Result<bus::Unit> {
       if (!w.ok() || w->empty()) return BusError::Failed("CreateItem failed: " + ToText(w));
       if (!r.ok() || r->size() != 2) return BusError::Failed("SearchItems failed: " + ToText(r));
       std::vector<std::string> found = Strings((*r)[0]);
       if (found == std::vector<std::string>{(*w)[0].as_string()}) return bus::Unit{};
       return BusError::Failed("SearchItems found " + ToText((*r)[0]) + ", not the item " +
                               (*w)[0].as_string());
     }},
    {"SetAliasThenReadAlias",
     [](int n) {
       return ServiceCall("SetAlias",
                          {Value::String(OrderTag(n)), Value::ObjectPath(AliasTarget(n))});
     },
     [](int n) { return ServiceCall("ReadAlias", {Value::String(OrderTag(n))}); },
     [](int n, const CallResult& w, const CallResult& r) -> bus::Result<bus::Unit> {
       if (!w.ok()) return BusError::Failed("SetAlias failed: " + ToText(w));
       if (r.ok() && *r == Value::List{Value::ObjectPath(AliasTarget(n))}) return bus::Unit{};
       return BusError::Failed("ReadAlias gave " + ToText(r) + ", not " + AliasTarget(n));
     }},
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CallerOrder : public ::testing::TestWithParam<OrderCase> {};

// One connection sends 600 write-then-read pairs without waiting, while
// three others keep the daemon busy with searches of the whole store (slow
// calls among the pairs); each read must see its own write.
TEST_P(CallerOrder, EveryReadSeesTheWriteSentBeforeIt) {
  const OrderCase& c = GetParam();
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(FillStore(d->bus->address(), Scaled(50'000)), 0u);
  constexpr int kPairs = 600;
  constexpr unsigned kLoadConnections = 3;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> serials;
  {
    CallLoops load(d->bus->address(), kLoadConnections, EmptySearch());
    std::this_thread::sleep_for(milliseconds(200));
    for (int n = 0; n < kPairs; ++n) {
      const std::uint32_t w = d->client->Send(c.write(n));
      if (n % 10 == 9) {
        // Now and then the read reaches the daemon a moment after its
        // write, in a later read from the socket.
        d->client->Flush();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const std::uint32_t r = d->client->Send(c.read(n));
      ASSERT_NE(w, 0u);
      ASSERT_NE(r, 0u);
      serials.emplace_back(w, r);
    }
    d->client->Flush();
    int wrong = 0;
    std::string first;
    for (int n = 0; n < kPairs; ++n) {
      CallResult w = d->client->Wait(serials[n].first);
      CallResult r = d->client->Wait(serials[n].second);
      bus::Result<bus::Unit> seen = c.sees(n, w, r);
      if (!seen && wrong++ == 0) first = "pair " + std::to_string(n) + ": " + seen.error().message;
    }
    EXPECT_EQ(wrong, 0) << "reads that did not see their write; first: " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CallerOrder, ::testing::ValuesIn(kOrderCases), CaseName<OrderCase>);

}  // namespace
}  // namespace testing_support
