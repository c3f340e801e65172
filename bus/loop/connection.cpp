#include "bus/loop/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "bus/loop/budgets.h"
#include "bus/loop/input_stream.h"
#include "bus/loop/next_message.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/received_call.h"
#include "bus/loop/serve_loop.h"
#include "bus/transport/connect.h"
#include "bus/transport/system_error.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"
#include "util/annotated_mutex.h"
#include "util/unique_fd.h"

namespace bus {
namespace {

using Clock = std::chrono::steady_clock;

using loop::kBusName;
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// Callers that leave: the bus's NameOwnerChanged for a unique name with no
// new owner.
constexpr char kDepartures[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";
// How long a call to the bus itself may take, as libdbus's default.
constexpr auto kBusCallTimeout = std::chrono::seconds(25);
// One read takes at most this much.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
// fds kept back from the budget for the socket, the eventfd, stdio and a
// launcher's pipe.
constexpr std::size_t kReservedFds = 64;

std::size_t FdBudget(std::size_t requested) {
  if (requested != 0) return requested;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(soft > kReservedFds ? soft - kReservedFds : soft / 2, 16,
                                 std::size_t{1} << 16);
}

}  // namespace

struct Connection::Impl {
  explicit Impl(util::UniqueFd stream)
      : socket(std::move(stream)), in(socket.get()), out(socket.get()) {}

  util::UniqueFd socket;
  bool unix_fds = false;
  std::string unique_name;
  Serials serials;
  loop::InputStream in;
  loop::OutputQueue out;
  // What calls held for callers hold, from start-up on, and the rule that
  // admits them: the default budgets until serving sets its own.
  loop::Ledger pending;
  loop::Quotas quotas{loop::Budgets{}, pending};
  // Method calls that came while we waited for a reply of the bus's at
  // start-up; served first.
  loop::HeldCalls held;

  util::UniqueFd wake;  // eventfd: the worker is done, or Close() wants us
  std::thread thread;
  std::atomic<bool> stop{false};
  util::Mutex end_mu;
  util::CondVar end_cv;
  bool serving GUARDED_BY(end_mu) = false;

  // Writes all of out, blocking until done or the deadline.
  Result<Unit> Flush(Clock::time_point deadline) {
    while (!out.empty()) {
      loop::OutputQueue::WriteStatus s = out.Write();
      if (s == loop::OutputQueue::WriteStatus::kError) {
        return BusError::Failed("writing to the bus failed: " + transport::ErrnoText(errno));
      }
      if (s == loop::OutputQueue::WriteStatus::kWouldBlock && !WaitFor(POLLOUT, deadline)) {
        return BusError::Failed("timed out writing to the bus");
      }
    }
    return Unit{};
  }

  bool WaitFor(short events, Clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{socket.get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // A call to the bus itself, waited for; the reply's bytes, or the error.
  template <class Fill>
  Result<wire::Buffer> CallBus(const char* member, std::string_view signature, Fill&& fill) {
    const auto deadline = Clock::now() + kBusCallTimeout;
    const std::uint32_t serial = serials.Next();
    wire::OutgoingHeader h;
    h.type = wire::MessageType::kMethodCall;
    h.serial = serial;
    h.destination = kBusName;
    h.path = kBusPath;
    h.interface = kBusName;
    h.member = member;
    h.signature = signature;
    wire::Buffer& batch = out.batch();
    const std::size_t start = batch.size();
    wire::BeginMessage(batch, h);
    wire::Writer w(batch, start);
    fill(w);
    wire::FinishMessage(batch, start);
    if (Result<Unit> sent = Flush(deadline); !sent.ok()) return sent.error();

    for (;;) {
      for (;;) {
        auto next = loop::NextMessage(in, out.batch(), serials);
        if (next.failed()) return next.error();
        if (next.not_yet()) break;
        const auto& [msg, mh] = *next;
        std::optional<std::vector<UnixFd>> fds = in.TakeFds(mh.unix_fds);
        // Only the bus itself sends as its own name: a reply from anyone
        // else is not the one we wait for.
        const bool is_reply =
            (mh.type == wire::MessageType::kMethodReturn || mh.type == wire::MessageType::kError) &&
            mh.reply_serial == serial && mh.sender == kBusName;
        if (is_reply) return in.TakeFront(msg.size());
        if (mh.type == wire::MessageType::kMethodCall && fds) {
          // Held calls are admitted as calls waiting once serving has
          // are; past that, LimitsExceeded.
          loop::FrontMessage call(in, msg, mh);
          if (std::optional<BusError> refusal =
                  quotas.RefusalToHold(mh.sender, msg.size(), fds->size(), false)) {
            (void)AnswerError(mh, *refusal, out.batch(), serials);
            continue;
          }
          loop::CallCharge charge = quotas.ChargeCall(mh.sender, msg.size(), fds->size());
          // Resolved once serving has the table.
          held.push_back(loop::HeldCall{std::move(call).TakeOut(Target{}, std::move(*fds)),
                                        std::move(charge)});
          continue;
        }
        if (mh.type == wire::MessageType::kMethodCall) {
          // Answered once we are on the bus, with the replies to the calls
          // held meanwhile.
          (void)AnswerError(mh, BusError::InvalidArgs(), out.batch(), serials);
        }
        in.Consume(msg.size());
      }
      in.Compact();
      if (!WaitFor(POLLIN, deadline)) {
        return BusError::Failed(std::string("no reply from the bus to ") + member);
      }
      loop::InputStream::ReadStatus s = in.ReadOnce(kReadBytes);
      if (s == loop::InputStream::ReadStatus::kClosed ||
          s == loop::InputStream::ReadStatus::kError) {
        return BusError::Failed(std::string("the bus closed the connection before replying to ") +
                                member);
      }
    }
  }

  // The reply's body values of a bus call; an error reply becomes its error.
  template <class Read>
  static Result<Unit> ReadReply(const wire::Buffer& reply, std::string_view signature,
                                Read&& read) {
    Result<wire::Header> h = wire::ParseMessage(reply.bytes());
    if (!h.ok()) return BusError::Failed("invalid reply from the bus: " + h.error().message);
    wire::Reader r(reply.bytes(), h->body_offset, h->endian);
    if (h->type == wire::MessageType::kError) {
      std::string text;
      if (h->signature.starts_with("s")) text = std::string(r.String());
      return BusError{std::string(h->error_name), std::move(text)};
    }
    if (h->signature != signature) {
      return BusError::Failed("unexpected reply from the bus: \"" + std::string(h->signature) +
                              "\"");
    }
    read(r);
    return Unit{};
  }

  // The event loop.
  void Serve(const ObjectTable& table, loop::Budgets budgets);
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { Close(); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& address) {
  // Callers pass fds in variants, and OpenSession echoes them: a connection
  // without fd passing would have the bus refuse those calls.
  transport::AuthOptions options = transport::CurrentUserAuth();
  options.negotiate_unix_fds = true;
  Result<transport::Stream> stream = transport::Open(address, options);
  if (!stream.ok()) return stream.error();
  return Adopt(std::move(stream->fd), stream->unix_fds);
}

Result<std::unique_ptr<Connection>> Connection::Adopt(util::UniqueFd stream, bool unix_fds) {
  const int fd = stream.get();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return BusError::Failed("cannot make the bus socket non-blocking");
  }
  auto impl = std::make_unique<Impl>(std::move(stream));
  impl->unix_fds = unix_fds;
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return BusError::Failed("eventfd: " + transport::ErrnoText(errno));

  Result<wire::Buffer> hello = impl->CallBus("Hello", "", [](wire::Writer&) {});
  if (!hello.ok()) return hello.error();
  std::string name;
  Result<Unit> read = Impl::ReadReply(*hello, "s", [&](wire::Reader& r) { name = r.String(); });
  if (!read.ok()) return read.error();
  impl->unique_name = std::move(name);

  // Without it, calls of callers that have left are still worked through;
  // the daemon serves all the same.
  Result<wire::Buffer> match =
      impl->CallBus("AddMatch", "s", [](wire::Writer& w) { w.String(kDepartures); });
  (void)match;
  return std::make_unique<Connection>(std::move(impl));
}

Result<std::uint32_t> Connection::RequestName(const std::string& name, std::uint32_t flags) {
  Result<wire::Buffer> reply = impl_->CallBus("RequestName", "su", [&](wire::Writer& w) {
    w.String(name);
    w.Uint32(flags);
  });
  if (!reply.ok()) return reply.error();
  std::uint32_t code = 0;
  Result<Unit> read = Impl::ReadReply(*reply, "u", [&](wire::Reader& r) { code = r.Uint32(); });
  if (!read.ok()) return read.error();
  return code;
}

const std::string& Connection::unique_name() const { return impl_->unique_name; }

void Connection::StartServing(const ObjectTable& table, ServeOptions options) {
  loop::Budgets budgets;
  if (options.pending_call_bytes != 0) budgets.pending_bytes = options.pending_call_bytes;
  if (options.queued_reply_bytes != 0) budgets.reply_bytes = options.queued_reply_bytes;
  budgets.fds = FdBudget(options.fds);
  {
    util::MutexLock lock(impl_->end_mu);
    impl_->serving = true;
  }
  Impl& s = *impl_;
  s.thread = std::thread([&s, &table, budgets] {
    s.Serve(table, budgets);
    util::MutexLock lock(s.end_mu);
    s.serving = false;
    s.end_cv.NotifyAll();
  });
}

void Connection::WaitUntilServingEnds() {
  util::MutexLock lock(impl_->end_mu);
  while (impl_->serving) impl_->end_cv.Wait(impl_->end_mu);
}

void Connection::Close() {
  if (!impl_) return;
  Impl& s = *impl_;
  if (s.thread.joinable()) {
    s.stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(s.wake.get(), &one, sizeof one);
    s.thread.join();
  }
  s.socket.reset();
}

void Connection::Impl::Serve(const ObjectTable& table, loop::Budgets budgets) {
  quotas.set_budgets(budgets);
  loop::ServeLoop rounds(socket.get(), wake.get(), in, out, serials, table, quotas, stop);
  rounds.Run(std::move(held));
  held.clear();
  socket.reset();
}

}  // namespace bus
