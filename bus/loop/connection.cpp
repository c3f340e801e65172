#include "bus/loop/connection.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "bus/loop/input_stream.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/scheduler.h"
#include "bus/loop/worker.h"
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

constexpr char kBusName[] = "org.freedesktop.DBus";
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
constexpr int kReadsPerRound = 4;
// fds kept back from the budget for the socket, the eventfd, stdio and a
// launcher's pipe.
constexpr std::size_t kReservedFds = 64;
// After this much traffic through the worker, going idle gives the
// allocator's free memory back to the system.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

// A whole message at the front of the input, with its header; its bytes
// and the header's texts view into the input.
struct Incoming {
  std::span<const std::uint8_t> bytes;
  wire::Header header;
};

// Whether a method call of this header and length may be taken now; the
// start-up path takes everything.
using MayTake = std::function<bool(const wire::Header&, std::uint64_t length)>;

// Reads past the message at the front, of which only the header has come,
// closing its fds; a method call that expects a reply gets error, appended
// to out.
void Refuse(loop::InputStream& in, const wire::Header& h, const BusError& error, wire::Buffer& out,
            Serials& serials) {
  (void)in.TakeFds(h.unix_fds);
  if (h.type == wire::MessageType::kMethodCall && !h.no_reply_expected()) {
    (void)AnswerError(h, error, out, serials);
  }
  in.SkipFront();
}

// The next whole message of the input; nullopt until one has fully come.
// Messages whose header is invalid are consumed and passed over: nothing in
// them can be trusted, not even whom to answer. One too long to take is
// refused; so is a large call that may_take refuses once its header has
// come, before memory is found for the rest. Fails when the stream cannot
// be a D-Bus stream any more.
Result<std::optional<Incoming>> NextMessage(loop::InputStream& in, wire::Buffer& out,
                                            Serials& serials, const MayTake& may_take = {}) {
  using Kind = loop::InputStream::FrontView::Kind;
  for (;;) {
    Result<loop::InputStream::FrontView> front = in.Front();
    if (!front.ok()) return front.error();
    switch (front->kind) {
      case Kind::kIncomplete:
        return std::optional<Incoming>();
      case Kind::kTooLong:
      case Kind::kLargeHeader: {
        Result<wire::Header> h = wire::ParseHeaderStart(front->bytes);
        if (!h.ok()) {
          in.SkipFront();
        } else if (front->kind == Kind::kTooLong) {
          Refuse(in, *h, BusError{errors::kLimitsExceeded, "message is longer than 128 MiB"}, out,
                 serials);
        } else if (h->type == wire::MessageType::kMethodCall && may_take &&
                   !may_take(*h, front->length)) {
          Refuse(in, *h, loop::Scheduler::TooMuchWaiting(), out, serials);
        } else {
          in.TakeRest();
        }
        continue;
      }
      case Kind::kMessage:
        break;
    }
    Result<wire::Header> h = wire::ParseHeader(front->bytes);
    if (h.ok()) return std::optional<Incoming>(Incoming{front->bytes, *h});
    in.Consume(front->bytes.size());
  }
}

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
  util::UniqueFd socket;
  bool unix_fds = false;
  std::string unique_name;
  Serials serials;
  loop::InputStream in{-1};
  loop::OutputQueue out{-1};
  // Method calls that came while we waited for a reply of the bus's at
  // start-up; served first.
  std::deque<std::pair<wire::Buffer, std::vector<UnixFd>>> held;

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
        auto next = NextMessage(in, out.batch(), serials);
        if (!next.ok()) return next.error();
        if (!*next) break;
        const auto& [msg, mh] = **next;
        std::optional<std::vector<UnixFd>> fds = in.TakeFds(mh.unix_fds);
        // Only the bus itself sends as its own name: a reply from anyone
        // else is not the one we wait for.
        const bool is_reply =
            (mh.type == wire::MessageType::kMethodReturn || mh.type == wire::MessageType::kError) &&
            mh.reply_serial == serial && mh.sender == kBusName;
        if (is_reply) return in.TakeFront(msg.size());
        if (mh.type == wire::MessageType::kMethodCall && fds) {
          held.emplace_back(in.TakeFront(msg.size()), std::move(*fds));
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
  auto impl = std::make_unique<Impl>();
  const int fd = stream.get();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return BusError::Failed("cannot make the bus socket non-blocking");
  }
  impl->socket = std::move(stream);
  impl->unix_fds = unix_fds;
  impl->in = loop::InputStream(fd);
  impl->out = loop::OutputQueue(fd);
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
  loop::Worker worker(table, serials, wake.get());
  loop::Scheduler scheduler(table, serials, out, budgets);
  for (auto& [message, fds] : held) scheduler.TakeOwnedCall(std::move(message), std::move(fds));
  held.clear();
  std::size_t since_trim = 0;

  auto on_signal = [&](const wire::Header& h, std::span<const std::uint8_t> msg) {
    // Only the bus itself can send as "org.freedesktop.DBus".
    if (h.sender != kBusName || h.interface != kBusName || h.member != "NameOwnerChanged" ||
        h.signature != "sss") {
      return;
    }
    if (!wire::ValidateBody(msg, h.body_offset, h.body_length, h.signature, h.endian, 0).ok()) {
      return;
    }
    wire::Reader r(msg, h.body_offset, h.endian);
    const std::string_view name = r.String();
    r.String();
    const std::string_view new_owner = r.String();
    if (new_owner.empty() && name.starts_with(':')) scheduler.SenderGone(name);
  };

  const MayTake may_take = [&](const wire::Header& h, std::uint64_t length) {
    return scheduler.MayTake(h.sender, length, h.unix_fds);
  };

  // Answers every whole message the input holds; false when the stream is
  // beyond repair.
  auto process_input = [&]() -> bool {
    for (;;) {
      auto next = NextMessage(in, out.batch(), serials, may_take);
      if (!next.ok()) {
        std::fprintf(stderr, "dbus: closing the bus connection: %s\n",
                     next.error().message.c_str());
        return false;
      }
      if (!*next) break;
      const auto& [msg, h] = **next;
      const std::size_t taken = in.taken();
      try {
        std::optional<std::vector<UnixFd>> fds = in.TakeFds(h.unix_fds);
        if (h.type == wire::MessageType::kMethodCall) {
          if (fds) {
            scheduler.TakeCall(h, msg, std::move(*fds), in);
          } else {
            AnswerError(h, BusError::InvalidArgs(), out.batch(), serials);
          }
        } else if (h.type == wire::MessageType::kSignal) {
          on_signal(h, msg);
        }
      } catch (...) {
        // Out of memory while taking it: the caller hears of it, unless it
        // went already (it then holds the header's texts).
        if (h.type == wire::MessageType::kMethodCall && in.taken() == taken) {
          AnswerError(h, BusError::Failed("internal error"), out.batch(), serials);
        }
      }
      if (in.taken() == taken) in.Consume(msg.size());
    }
    in.Compact();
    return true;
  };

  auto read_round = [&]() -> bool {
    for (int i = 0; i < kReadsPerRound; ++i) {
      if (i > 0 && !scheduler.MayRead(in.fds_held())) break;
      switch (in.ReadOnce(kReadBytes)) {
        case loop::InputStream::ReadStatus::kData:
          if (!process_input()) return false;
          if (!in.last_read_was_full()) return true;
          break;
        case loop::InputStream::ReadStatus::kWouldBlock:
          return true;
        case loop::InputStream::ReadStatus::kClosed:
        case loop::InputStream::ReadStatus::kError:
          return false;
      }
    }
    return true;
  };

  // One round: take back the worker's results, give it the next job, write,
  // wait, read. False when the connection is over.
  int poll_timeout = -1;
  auto round = [&]() -> bool {
    while (std::optional<loop::Done> done = worker.TakeDone()) {
      since_trim += done->bytes + done->reply.size();
      scheduler.Finished(std::move(*done));
    }
    if (worker.idle()) {
      if (std::optional<loop::Job> job = scheduler.NextJob()) worker.Submit(std::move(*job));
    }
    if (!out.empty() && out.Write() == loop::OutputQueue::WriteStatus::kError) return false;

    const bool may_read = scheduler.MayRead(in.fds_held());
    if (out.empty() && scheduler.idle() && worker.idle()) {
      in.ReleaseIfIdle();
      out.ReleaseIfIdle();
      if (since_trim >= kTrimAfterBytes) {
        // Freed buffers of a burst otherwise stay in the allocator's heaps.
        ::malloc_trim(0);
        since_trim = 0;
      }
    }
    pollfd p[2] = {
        {socket.get(), static_cast<short>((may_read ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)),
         0},
        {wake.get(), POLLIN, 0},
    };
    const int ready = ::poll(p, 2, poll_timeout);
    poll_timeout = -1;
    if (ready < 0) return errno == EINTR;
    if (p[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake.get(), &count, sizeof count);
    }
    // A hang-up is reported whatever was asked for: read to find the end.
    return !(p[0].revents & (POLLIN | POLLHUP | POLLERR)) || read_round();
  };

  try {
    if (!process_input()) stop = true;
  } catch (...) {
  }
  while (!stop.load(std::memory_order_relaxed)) {
    try {
      if (!round()) break;
    } catch (...) {
      // Out of memory in the loop itself: nothing is lost that was taken;
      // wait a moment for memory, then go on.
      poll_timeout = 10;
    }
  }
  socket.reset();
}

}  // namespace bus
