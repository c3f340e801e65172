// The connection and its event loop against a fake bus on a socketpair: a
// peer that feeds calls one byte at a time, and one that reads replies
// slowly. What the loop does with pieces is seen whole here.
#include "bus/loop/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/sockets.h"
#include "tests/support/too_long_message.h"
#include "util/annotated_mutex.h"
#include "util/unique_fd.h"

namespace bus {
namespace {

using namespace std::chrono_literals;
using loopback::ValueMember;

constexpr char kUniqueName[] = ":1.99";
constexpr char kBusName[] = "org.freedesktop.DBus";

// The bus's side of the socketpair, blocking, speaking just enough of the
// bus's part to get a connection serving.
class FakeBus {
 public:
  explicit FakeBus(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads one whole message (or nullopt at end of stream).
  std::optional<std::vector<std::uint8_t>> Read() {
    std::vector<std::uint8_t> m;
    while (true) {
      auto frame = wire::FrameLength(std::span<const std::uint8_t>(pending_));
      if (frame.ready() && pending_.size() >= *frame) {
        m.assign(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
        return m;
      }
      std::uint8_t buf[65536];
      ssize_t n = ::read(fd_.get(), buf, read_size_);
      if (n <= 0) return std::nullopt;
      pending_.insert(pending_.end(), buf, buf + n);
    }
  }

  void Write(const wire::Buffer& b, bool one_byte_at_a_time = false) {
    if (!one_byte_at_a_time) {
      WriteBytes(b.data(), b.size());
      return;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
      WriteBytes(b.data() + i, 1);
      std::this_thread::sleep_for(20us);
    }
  }

  // Answers the connection's start-up calls: Hello, then AddMatch. With
  // forger, each reply is preceded by one with the same reply serial from
  // that sender, naming it as our unique name.
  void Welcome(std::string_view forger = {}) {
    for (const char* expected : {"Hello", "AddMatch"}) {
      auto m = Read();
      ASSERT_TRUE(m.has_value());
      auto h = wire::ParseMessage(*m);
      ASSERT_TRUE(h.ok()) << h.error().message;
      ASSERT_EQ(h->member, expected);
      if (!forger.empty()) Write(HelloReply(h->serial, forger, forger));
      Write(HelloReply(h->serial, kBusName, kUniqueName));
    }
  }

  // A reply to the start-up call serial from sender, whose body (as
  // Hello's) names unique_name.
  wire::Buffer HelloReply(std::uint32_t serial, std::string_view sender,
                          std::string_view unique_name) {
    wire::Buffer reply;
    wire::OutgoingHeader oh;
    oh.type = wire::MessageType::kMethodReturn;
    oh.serial = ++serial_;
    oh.reply_serial = serial;
    oh.destination = kUniqueName;
    oh.sender = sender;
    oh.signature = "s";
    wire::BeginMessage(reply, oh);
    wire::Writer w(reply, 0);
    w.String(unique_name);
    wire::FinishMessage(reply, 0);
    return reply;
  }

  // A method call to the connection, from sender as a bus would name it;
  // off a bus a call may go without one, and its reply then has no
  // destination.
  wire::Buffer Call(std::uint32_t serial, const std::string& member, const std::string& text,
                    std::string_view sender = {}) {
    wire::Buffer b;
    wire::OutgoingHeader h;
    h.serial = serial;
    h.sender = sender;
    h.path = "/t";
    h.interface = "x.T";
    h.member = member;
    h.signature = "s";
    wire::BeginMessage(b, h);
    wire::Writer w(b, 0);
    w.String(text);
    wire::FinishMessage(b, 0);
    return b;
  }

  // A Peer.Ping from sender, on "/t": answered by the layer itself.
  wire::Buffer Ping(std::uint32_t serial, std::string_view sender) {
    wire::Buffer b;
    wire::OutgoingHeader h;
    h.serial = serial;
    h.sender = sender;
    h.path = "/t";
    h.interface = kPeerInterface;
    h.member = "Ping";
    wire::BeginMessage(b, h);
    wire::FinishMessage(b, 0);
    return b;
  }

  // The bus's word that the connection named name has left.
  wire::Buffer Left(std::string_view name) {
    wire::Buffer b;
    wire::OutgoingHeader h;
    h.type = wire::MessageType::kSignal;
    h.serial = ++serial_;
    h.sender = kBusName;
    h.path = "/org/freedesktop/DBus";
    h.interface = kBusName;
    h.member = "NameOwnerChanged";
    h.signature = "sss";
    wire::BeginMessage(b, h);
    wire::Writer w(b, 0);
    w.String(name);
    w.String(name);
    w.String("");
    wire::FinishMessage(b, 0);
    return b;
  }

  // Read, unless nothing comes for timeout.
  std::optional<std::vector<std::uint8_t>> ReadWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (pending_.empty() && ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    return Read();
  }

  void set_read_size(std::size_t n) { read_size_ = n; }
  int fd() const { return fd_.get(); }

 private:
  void WriteBytes(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), p, n);
      ASSERT_GT(w, 0);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  util::UniqueFd fd_;
  std::vector<std::uint8_t> pending_;
  std::size_t read_size_ = 65536;
  std::uint32_t serial_ = 0;
};

ObjectTable EchoTable() {
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register("/t", "x.T",
                 {ValueMember("Echo", "s", "s", [](Value::List&& a) { return a; }),
                  ValueMember("Big", "s", "ay", [](Value::List&& a) -> Result<Value::List> {
                    const std::size_t n = std::stoul(a[0].as_string());
                    return Value::List{Value::ByteArray(Value::Bytes(n, 0x5a))};
                  })});
  return table;
}

struct Served {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<FakeBus> bus;
};

Served Serve(const ObjectTable& table, std::string_view forger = {}, ServeOptions options = {}) {
  auto [ours, theirs] = testing_support::UnixSocketPair();
  auto bus = std::make_unique<FakeBus>(std::move(theirs));
  std::thread welcome([&] { bus->Welcome(forger); });
  auto connection = Connection::Adopt(std::move(ours), true);
  welcome.join();
  EXPECT_TRUE(connection.ok());
  if (!connection.ok()) return {};
  EXPECT_EQ((*connection)->unique_name(), kUniqueName);
  (*connection)->StartServing(table, options);
  return {std::move(*connection), std::move(bus)};
}

// The reply serial and first string (or byte count) of a reply.
std::pair<std::uint32_t, std::string> Summary(const std::vector<std::uint8_t>& m) {
  auto h = wire::ParseMessage(m);
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message);
  if (!h.ok()) return {0, ""};
  EXPECT_EQ(h->type, wire::MessageType::kMethodReturn);
  wire::Reader r(m, h->body_offset, h->endian);
  if (h->signature == "ay") return {*h->reply_serial, std::to_string(r.ByteArray().size())};
  return {*h->reply_serial, std::string(r.String())};
}

TEST(Connection, AnswersCallsThatArriveOneByteAtATime) {
  ObjectTable table = EchoTable();
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  constexpr std::uint32_t kCalls = 5;
  for (std::uint32_t i = 1; i <= kCalls; ++i) {
    s.bus->Write(s.bus->Call(i, "Echo", "call " + std::to_string(i)), true);
  }
  for (std::uint32_t i = 1; i <= kCalls; ++i) {
    auto m = s.bus->Read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Summary(*m), std::make_pair(i, "call " + std::to_string(i)));
  }
}

TEST(Connection, WritesEveryReplyWholeToAPeerThatReadsSlowly) {
  ObjectTable table = EchoTable();
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  // Many replies, some far larger than the socket holds, pipelined at once;
  // the peer then reads them a little at a time.
  constexpr std::uint32_t kCalls = 400;
  std::thread sender([&] {
    for (std::uint32_t i = 1; i <= kCalls; ++i) {
      const bool big = i % 50 == 0;
      s.bus->Write(s.bus->Call(i, big ? "Big" : "Echo",
                               big ? std::to_string(std::size_t{1} << 20) : std::to_string(i)));
    }
  });
  s.bus->set_read_size(1000);
  std::map<std::uint32_t, std::string> got;
  for (std::uint32_t i = 1; i <= kCalls; ++i) {
    auto m = s.bus->Read();
    ASSERT_TRUE(m.has_value());
    auto [serial, text] = Summary(*m);
    EXPECT_TRUE(got.emplace(serial, text).second) << "a second reply to " << serial;
  }
  sender.join();
  ASSERT_EQ(got.size(), kCalls);
  for (std::uint32_t i = 1; i <= kCalls; ++i) {
    const bool big = i % 50 == 0;
    EXPECT_EQ(got[i], big ? std::to_string(std::size_t{1} << 20) : std::to_string(i)) << i;
  }
}

// A call whose body we refuse though a bus let it through (an fd index past
// the fds that came with it), flagged as wanting no reply: the error reply
// goes out all the same, whether the loop validates the call or the worker
// does (a message of 64 KiB or more). An Echo after each shows that nothing
// came in the error's place.
TEST(Connection, RefusedBodiesGetInvalidArgsFromTheLoopAndFromTheWorker) {
  ObjectTable table = EchoTable();
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  std::uint32_t serial = 0;
  for (const std::size_t text_bytes : {std::size_t{1}, std::size_t{128} << 10}) {
    const std::uint32_t refused = ++serial;
    wire::Buffer call;
    wire::OutgoingHeader h;
    h.serial = refused;
    h.flags = wire::flags::kNoReplyExpected;
    h.path = "/t";
    h.interface = "x.T";
    h.member = "Echo";
    h.signature = "sh";
    wire::BeginMessage(call, h);
    wire::Writer w(call, 0);
    w.String(std::string(text_bytes, 'x'));
    w.Uint32(0);  // fd index 0, with no fd in the message
    wire::FinishMessage(call, 0);
    s.bus->Write(call);
    s.bus->Write(s.bus->Call(++serial, "Echo", "after"));

    auto m = s.bus->Read();
    ASSERT_TRUE(m.has_value());
    auto reply = wire::ParseMessage(*m);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->type, wire::MessageType::kError) << text_bytes;
    EXPECT_EQ(reply->error_name, errors::kInvalidArgs) << text_bytes;
    EXPECT_EQ(reply->reply_serial, refused) << text_bytes;
    m = s.bus->Read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Summary(*m), std::make_pair(serial, std::string("after"))) << text_bytes;
  }
}

// Another peer can send us a reply with the serial of a call of ours to the
// bus; only the bus's own counts.
TEST(Connection, StartUpTakesTheBusRepliesOnlyFromTheBus) {
  ObjectTable table = EchoTable();
  Served s = Serve(table, ":1.5");
  ASSERT_TRUE(s.connection);
  s.bus->Write(s.bus->Call(1, "Echo", "served"));
  auto m = s.bus->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Summary(*m), std::make_pair(std::uint32_t{1}, std::string("served")));
}

// A bus adds its SENDER field to a message it took just under the limit, so
// a message can arrive longer than 128 MiB. It is read past, not held: the
// caller gets LimitsExceeded, and the calls after it are answered.
TEST(Connection, RefusesAMessageLongerThanTheLimitAndServesOn) {
  ObjectTable table = EchoTable();
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  wire::OutgoingHeader h;
  h.serial = 7;
  h.path = "/t";
  h.interface = "x.T";
  h.member = "Echo";
  h.sender = ":1.7";
  h.signature = "ay";
  const wire::Buffer head = testing_support::TooLongMessageHeader(h);
  const std::uint32_t body = wire::kMaxMessageBytes;  // filler
  std::thread writer([&] {
    s.bus->Write(head);
    std::vector<std::uint8_t> filler(1 << 20, 'y');
    for (std::size_t left = body; left > 0;) {
      const std::size_t n = std::min(left, filler.size());
      wire::Buffer piece;
      piece.Append(filler.data(), n);
      s.bus->Write(piece);
      left -= n;
    }
    s.bus->Write(s.bus->Call(8, "Echo", "after"));
  });
  auto m = s.bus->Read();
  ASSERT_TRUE(m.has_value());
  auto reply = wire::ParseMessage(*m);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->type, wire::MessageType::kError);
  EXPECT_EQ(reply->error_name, errors::kLimitsExceeded);
  EXPECT_EQ(reply->reply_serial, 7u);
  m = s.bus->Read();
  writer.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Summary(*m), std::make_pair(std::uint32_t{8}, std::string("after")));
}

// One call larger than a caller's share is held beside the shared budget,
// not in it: while it runs, the loop goes on reading and answering everyone
// else. A second such call meanwhile is refused before it is read in.
// A member that shares no state with the worker's calls.
Member Unshared(Member m) {
  m.shares_state = false;
  return m;
}

// Holds the worker on a call until released (also when the test fails
// first, so that the connection can end).
struct HeldWorker {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> first{true};
  bool done = false;
  void Release() {
    if (!std::exchange(done, true)) release.set_value();
  }
  ~HeldWorker() { Release(); }
  bool Started() {
    return started.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  Member Wait() {
    return ValueMember("Wait", "s", "s", [this](Value::List&&) -> Result<Value::List> {
      if (first.exchange(false)) started.set_value();
      released.wait();
      return Value::List{Value::String("done")};
    });
  }
};

TEST(Connection, ALargeCallRunsWhileOtherCallersAreServed) {
  HeldWorker worker;
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register(
      "/t", "x.T",
      {Unshared(ValueMember("Echo", "s", "s", [](Value::List&& a) { return a; })), worker.Wait()});
  // A share of 1 MiB; each large call is larger than the whole budget.
  ServeOptions options;
  options.pending_call_bytes = std::size_t{4} << 20;
  Served s = Serve(table, {}, options);
  ASSERT_TRUE(s.connection);
  const std::string large(std::size_t{5} << 20, 'x');
  std::jthread writer([&] {
    s.bus->Write(s.bus->Call(1, "Wait", large, ":1.1"));
    s.bus->Write(s.bus->Call(2, "Wait", large, ":1.2"));
    s.bus->Write(s.bus->Call(3, "Echo", "meanwhile", ":1.3"));
  });
  auto refused = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(refused.has_value()) << "nothing answered while the large call runs";
  auto error = wire::ParseMessage(*refused);
  ASSERT_TRUE(error.ok()) << error.error().message;
  EXPECT_EQ(error->error_name, errors::kLimitsExceeded);
  EXPECT_EQ(error->reply_serial, 2u);
  auto echoed = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(echoed.has_value()) << "the small call waits for the large one";
  EXPECT_EQ(Summary(*echoed), std::make_pair(std::uint32_t{3}, std::string("meanwhile")));
  worker.Release();
  auto done = s.bus->Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Summary(*done), std::make_pair(std::uint32_t{1}, std::string("done")));
  writer.join();
}

// While the worker answers a call that may hold the state (behind its lock),
// the loop does not wait on that lock: a call that needs the state waits,
// in order with its sender's later calls, and everything else is answered
// meanwhile: Peer, members that share nothing, calls refused before any
// member runs.
TEST(Connection, CallsThatNeedTheStateWaitForTheWorkerWhileOthersAreAnswered) {
  HeldWorker worker;
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register("/t", "x.T",
                 {ValueMember("Echo", "s", "s", [](Value::List&& a) { return a; }),
                  Unshared(ValueMember("Fixed", "s", "s",
                                       [](Value::List&&) -> Result<Value::List> {
                                         return Value::List{Value::String("fixed")};
                                       })),
                  worker.Wait()});
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  const std::string large(std::size_t{1} << 20, 'x');
  s.bus->Write(s.bus->Call(1, "Wait", large, ":1.1"));
  ASSERT_TRUE(worker.Started());
  s.bus->Write(s.bus->Call(2, "Echo", "after the worker", ":1.2"));
  s.bus->Write(s.bus->Ping(3, ":1.2"));  // behind its own Echo
  s.bus->Write(s.bus->Ping(4, ":1.3"));
  s.bus->Write(s.bus->Call(5, "Fixed", "", ":1.4"));
  s.bus->Write(s.bus->Call(6, "Missing", "", ":1.5"));
  wire::OutgoingHeader h;
  h.serial = 7;
  h.sender = ":1.6";
  h.path = "/t";
  h.interface = "x.T";
  h.member = "Echo";  // with no argument: refused before it runs
  wire::Buffer bad_signature;
  wire::BeginMessage(bad_signature, h);
  wire::FinishMessage(bad_signature, 0);
  s.bus->Write(bad_signature);
  // A call the worker is not yet given waits with the sender's others, not
  // for the state.
  s.bus->Write(s.bus->Call(8, "Echo", "second", ":1.2"));

  std::map<std::uint32_t, std::string> meanwhile;
  for (int i = 0; i < 4; ++i) {
    auto m = s.bus->ReadWithin(std::chrono::seconds(20));
    ASSERT_TRUE(m.has_value()) << "only " << i << " calls answered while the worker ran";
    auto reply = wire::ParseMessage(*m);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    meanwhile[*reply->reply_serial] = reply->type == wire::MessageType::kError
                                          ? std::string(reply->error_name)
                                          : std::string(reply->signature);
  }
  EXPECT_EQ(meanwhile,
            (std::map<std::uint32_t, std::string>{
                {4, ""}, {5, "s"}, {6, errors::kUnknownMethod}, {7, errors::kInvalidArgs}}));
  // A call after them all is answered next: no call that needs the state
  // ran meanwhile (Scheduler's tests give the whole sequence).
  s.bus->Write(s.bus->Call(9, "Fixed", "", ":1.7"));
  auto next = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Summary(*next), (std::pair<std::uint32_t, std::string>{9, "fixed"}))
      << "a call that needs the state ran while the worker held it";

  worker.Release();
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) {
    auto m = s.bus->ReadWithin(std::chrono::seconds(20));
    ASSERT_TRUE(m.has_value()) << "reply " << i << " after the worker's call";
    auto reply = wire::ParseMessage(*m);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    order.push_back(*reply->reply_serial);
  }
  // :1.2's calls in the order it sent them; the worker's reply anywhere.
  std::erase(order, 1u);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 8}));
}

// Knowing the state lock, the loop runs a call that needs the state beside
// the worker's call whenever the lock is free (the worker is still reading
// its call's arguments, say), and lets it wait only while the lock is held.
TEST(Connection, CallsThatNeedTheStateRunBesideTheWorkerUnlessItHoldsTheLock) {
  util::RecursiveMutex state;
  std::promise<void> go_lock, go_finish, started, locked;
  std::shared_future<void> may_lock = go_lock.get_future().share();
  std::shared_future<void> may_finish = go_finish.get_future().share();
  std::future<void> has_started = started.get_future();
  std::future<void> has_locked = locked.get_future();
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.ShareStateUnder(state);
  table.Register("/t", "x.T",
                 {ValueMember("Echo", "s", "s",
                              [&](Value::List&& a) {
                                util::MutexLock guard(state);
                                return a;
                              }),
                  ValueMember("Store", "s", "s", [&, may_lock, may_finish](Value::List&&) {
                    started.set_value();
                    may_lock.wait();
                    util::MutexLock guard(state);
                    locked.set_value();
                    may_finish.wait();
                    return Value::List{Value::String("stored")};
                  })});
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  struct Releaser {
    std::promise<void>& go_lock;
    std::promise<void>& go_finish;
    int given = 0;
    ~Releaser() {
      if (given < 1) go_lock.set_value();
      if (given < 2) go_finish.set_value();
    }
  } releaser{go_lock, go_finish};
  s.bus->Write(s.bus->Call(1, "Store", std::string(std::size_t{1} << 20, 'x'), ":1.1"));
  ASSERT_EQ(has_started.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  s.bus->Write(s.bus->Call(2, "Echo", "lock free", ":1.2"));
  auto m = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(m.has_value()) << "a call waited for the worker's call while the lock was free";
  EXPECT_EQ(Summary(*m), (std::pair<std::uint32_t, std::string>{2, "lock free"}));

  go_lock.set_value();
  releaser.given = 1;
  ASSERT_EQ(has_locked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  s.bus->Write(s.bus->Call(3, "Echo", "lock held", ":1.3"));
  // A Peer call after it is answered first: the Echo waits for the lock.
  s.bus->Write(s.bus->Ping(4, ":1.4"));
  m = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(m.has_value());
  auto pong = wire::ParseMessage(*m);
  ASSERT_TRUE(pong.ok()) << pong.error().message;
  EXPECT_EQ(pong->reply_serial, 4u)
      << "a call that needs the state ran while the worker held the lock";

  go_finish.set_value();
  releaser.given = 2;
  std::map<std::uint32_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    m = s.bus->ReadWithin(std::chrono::seconds(20));
    ASSERT_TRUE(m.has_value()) << "reply " << i;
    got.insert(Summary(*m));
  }
  EXPECT_EQ(got, (std::map<std::uint32_t, std::string>{{1, "stored"}, {3, "lock held"}}));
}

// A member "Later" whose reply body is left to build later, holding `held`
// bytes until then; the worker is held on the first body until released.
// The handler's runs (on the loop, when a call is taken) are counted.
class HeldBodies {
 public:
  explicit HeldBodies(std::size_t held) : held_(held) {}

  Member Later(bool may_defer = false) {
    Member m{"Later", "s", "s", [this](CallContext& ctx) -> Result<Unit> {
               ++taken_;
               ctx.Defer(
                   [this](wire::Writer& out) {
                     if (first_.exchange(false)) started_.set_value();
                     released_.wait();
                     out.String("later");
                   },
                   held_);
               return Unit{};
             }};
    m.may_defer = may_defer;
    return m;
  }
  bool FirstStarted() {
    return started_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  int taken() const { return taken_.load(); }
  void Release() {
    if (!std::exchange(done_, true)) release_.set_value();
  }
  // Declared after the connection, releases the worker before the
  // connection ends, also when an assertion returns first.
  auto ReleaseOnExit() {
    struct Guard {
      HeldBodies& bodies;
      ~Guard() { bodies.Release(); }
    };
    return Guard{*this};
  }

 private:
  std::size_t held_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> started_;
  std::atomic<bool> first_{true};
  std::atomic<int> taken_{0};
  bool done_ = false;
};

// Calls to Later with serials first..last, each from a caller of its own
// (":1.<serial>"), in one buffer: written at once, they come in one read.
wire::Buffer LaterCalls(FakeBus& bus, std::uint32_t first, std::uint32_t last) {
  wire::Buffer calls;
  for (std::uint32_t i = first; i <= last; ++i) {
    const wire::Buffer call = bus.Call(i, "Later", "", ":1." + std::to_string(i));
    calls.Append(call.data(), call.size());
  }
  return calls;
}

// The next n replies, by reply serial; one that does not come within 20 s
// is a failure, and the map holds what came.
std::map<std::uint32_t, std::string> Replies(FakeBus& bus, int n) {
  std::map<std::uint32_t, std::string> got;
  for (int i = 0; i < n; ++i) {
    auto m = bus.ReadWithin(std::chrono::seconds(20));
    if (!m.has_value()) {
      ADD_FAILURE() << "reply " << i << " of " << n << " did not come";
      break;
    }
    got.insert(Summary(*m));
  }
  return got;
}

ServeOptions CallBudget(std::size_t bytes) {
  ServeOptions options;
  options.pending_call_bytes = bytes;
  return options;
}

// Calls that come in one read are taken one by one while the budget has
// room; the rest wait in the input, so a burst read at once cannot hold
// more than the budget and the last call taken.
TEST(Connection, CallsReadTogetherAreTakenOnlyWhileTheBudgetHasRoom) {
  HeldBodies bodies(std::size_t{3} << 20);
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register("/t", "x.T", {bodies.Later()});
  Served s = Serve(table, {}, CallBudget(std::size_t{4} << 20));
  ASSERT_TRUE(s.connection);
  const auto release_on_exit = bodies.ReleaseOnExit();
  constexpr int kCalls = 5;
  s.bus->Write(LaterCalls(*s.bus, 1, kCalls));
  ASSERT_TRUE(bodies.FirstStarted());
  // The first leaves room (3 of 4 MiB), the second fills it.
  EXPECT_EQ(bodies.taken(), 2);
  bodies.Release();
  EXPECT_EQ(Replies(*s.bus, kCalls),
            (std::map<std::uint32_t, std::string>{
                {1, "later"}, {2, "later"}, {3, "later"}, {4, "later"}, {5, "later"}}));
  EXPECT_EQ(bodies.taken(), kCalls);
}

// With the budget full of results still to build, a call whose results
// find no room waits for it (having run once to see what they hold), and
// calls that hold nothing are answered meanwhile.
TEST(Connection, WhileTheBudgetIsFullCallsThatHoldNothingAreAnswered) {
  HeldBodies bodies(std::size_t{2} << 20);
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register(
      "/t", "x.T",
      {ValueMember("Echo", "s", "s", [](Value::List&& a) { return a; }), bodies.Later(kMayDefer)});
  Served s = Serve(table, {}, CallBudget(std::size_t{4} << 20));
  ASSERT_TRUE(s.connection);
  const auto release_on_exit = bodies.ReleaseOnExit();
  // Two fill the budget; the third waits for room.
  s.bus->Write(LaterCalls(*s.bus, 1, 3));
  ASSERT_TRUE(bodies.FirstStarted());
  s.bus->Write(s.bus->Call(4, "Echo", "meanwhile", ":1.4"));
  auto echo = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(echo.has_value()) << "a call that holds nothing waited for the budget";
  EXPECT_EQ(Summary(*echo), (std::pair<std::uint32_t, std::string>{4, "meanwhile"}));
  EXPECT_EQ(bodies.taken(), 3);
  bodies.Release();
  EXPECT_EQ(Replies(*s.bus, 3),
            (std::map<std::uint32_t, std::string>{{1, "later"}, {2, "later"}, {3, "later"}}));
  // The third ran again once there was room.
  EXPECT_EQ(bodies.taken(), 4);
}

// A caller that leaves while its search waits for room: the search, which
// would only build results for no one, is skipped; its write still runs.
TEST(Connection, ASearchWaitingForRoomIsSkippedOnceItsCallerLeaves) {
  HeldBodies bodies(std::size_t{2} << 20);
  std::atomic<int> written{0};
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register("/t", "x.T",
                 {ValueMember("Write", "s", "s",
                              [&](Value::List&& a) {
                                ++written;
                                return a;
                              }),
                  bodies.Later(kMayDefer)});
  Served s = Serve(table, {}, CallBudget(std::size_t{4} << 20));
  ASSERT_TRUE(s.connection);
  const auto release_on_exit = bodies.ReleaseOnExit();
  s.bus->Write(LaterCalls(*s.bus, 1, 2));
  ASSERT_TRUE(bodies.FirstStarted());
  wire::Buffer leaving = s.bus->Call(3, "Later", "", ":1.3");
  const wire::Buffer write = s.bus->Call(4, "Write", "kept", ":1.3");
  const wire::Buffer left = s.bus->Left(":1.3");
  leaving.Append(write.data(), write.size());
  leaving.Append(left.data(), left.size());
  s.bus->Write(leaving);
  // A call after the signal is answered only once the signal is taken.
  s.bus->Write(s.bus->Call(5, "Write", "after", ":1.5"));
  auto after = s.bus->ReadWithin(std::chrono::seconds(20));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Summary(*after), (std::pair<std::uint32_t, std::string>{5, "after"}));
  bodies.Release();
  EXPECT_EQ(Replies(*s.bus, 2), (std::map<std::uint32_t, std::string>{{1, "later"}, {2, "later"}}));
  // The next reply is to a call after them all: none went to the caller
  // that had left.
  s.bus->Write(s.bus->Call(6, "Write", "last", ":1.6"));
  EXPECT_EQ(Replies(*s.bus, 1), (std::map<std::uint32_t, std::string>{{6, "last"}}))
      << "a reply went to a caller that had left";
  // The search ran once, to see what it would hold, and never again.
  EXPECT_EQ(bodies.taken(), 3);
  EXPECT_EQ(written.load(), 3);
}

// Calls can reach us before the bus has answered our Hello; they are held
// until serving starts, by the same rule as calls waiting then: past the
// caller's share (a quarter of 64 MiB), a call gets LimitsExceeded at once.
// Those held are answered once serving starts.
TEST(Connection, CallsHeldAtStartUpStayWithinTheBudget) {
  ObjectTable table("0123456789abcdef0123456789abcdef");
  table.Register("/t", "x.T", {ValueMember("Length", "s", "s", [](Value::List&& a) {
                   return Value::List{Value::String(std::to_string(a[0].as_string().size()))};
                 })});
  auto [ours, theirs] = testing_support::UnixSocketPair();
  FakeBus bus(std::move(theirs));
  // The first two fit in the share; with the third they pass it.
  const std::size_t kTexts[] = {std::size_t{10} << 20, std::size_t{5} << 20, std::size_t{2} << 20};
  // What the connection wrote before AddMatch, besides its calls to the bus.
  std::vector<std::vector<std::uint8_t>> early_replies;
  std::thread early([&] {
    auto hello = bus.Read();
    ASSERT_TRUE(hello.has_value());
    auto h = wire::ParseMessage(*hello);
    ASSERT_TRUE(h.ok() && h->member == "Hello");
    for (std::uint32_t serial = 1; serial <= 3; ++serial) {
      bus.Write(bus.Call(serial, "Length", std::string(kTexts[serial - 1], 'x'), ":1.5"));
    }
    bus.Write(bus.HelloReply(h->serial, kBusName, kUniqueName));
    for (;;) {
      auto m = bus.Read();
      ASSERT_TRUE(m.has_value());
      h = wire::ParseMessage(*m);
      ASSERT_TRUE(h.ok()) << h.error().message;
      if (h->member == "AddMatch") {
        // Any reply from the bus will do: the connection reads none of it.
        bus.Write(bus.HelloReply(h->serial, kBusName, kUniqueName));
        return;
      }
      early_replies.push_back(*m);
    }
  });
  auto connection = Connection::Adopt(std::move(ours), true);
  early.join();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  (*connection)->StartServing(table);
  ASSERT_EQ(early_replies.size(), 1u);
  auto error = wire::ParseMessage(early_replies[0]);
  ASSERT_TRUE(error.ok()) << error.error().message;
  EXPECT_EQ(error->error_name, errors::kLimitsExceeded);
  EXPECT_EQ(error->reply_serial, 3u);
  for (std::uint32_t serial = 1; serial <= 2; ++serial) {
    auto m = bus.Read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Summary(*m), std::make_pair(serial, std::to_string(kTexts[serial - 1])));
  }
}

TEST(Connection, ServingEndsWhenTheBusGoes) {
  ObjectTable table = EchoTable();
  Served s = Serve(table);
  ASSERT_TRUE(s.connection);
  s.bus.reset();
  s.connection->WaitUntilServingEnds();
}

}  // namespace
}  // namespace bus
