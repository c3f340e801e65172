#include "bus/connection.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/handles.h"
#include "bus/reply.h"

namespace bus {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Job {
  Call call;
  ReplyTo to;
};

struct Done {
  ReplyTo to;
  Outcome outcome;
};

unsigned WorkerCount(unsigned requested) {
  if (requested != 0) return requested;
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 16u);
}

}  // namespace

std::string LocalMachineId() {
  ScopedError error;
  DbusString id(dbus_try_get_local_machine_id(error.get()));
  return id ? std::string(id.get()) : std::string();
}

struct Connection::Impl {
  ConnectionPtr conn;
  int event_fd = -1;
  bool can_send_fds = false;
  const ObjectTable* table = nullptr;

  // Watches and timeouts libdbus asked for. libdbus calls these hooks with
  // its connection lock held: they touch only this mutex and the eventfd.
  std::mutex watch_mu;
  std::vector<DBusWatch*> watches;
  std::map<DBusTimeout*, SteadyClock::time_point> timeouts;  // enabled or not

  std::thread io;
  std::thread::id io_id;
  std::atomic<bool> stop{false};
  bool disconnected = false;  // I/O thread only
  std::vector<Job> batch;     // calls of the current dispatch round

  // Worker pool.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<Job> jobs;
  std::size_t in_flight = 0;  // queued or running on a worker
  std::vector<Done> done;
  bool io_sleeping = false;
  bool pool_stopping = false;
  std::vector<std::thread> workers;

  std::mutex end_mu;
  std::condition_variable end_cv;
  bool serving = false;

  ~Impl() {
    if (event_fd >= 0) ::close(event_fd);
  }

  void Wake() {
    std::uint64_t one = 1;
    ssize_t r = ::write(event_fd, &one, sizeof one);
    (void)r;  // the counter cannot overflow in practice; a failed wake is retried by the next
  }

  // Hooks run mostly on the I/O thread, which recomputes its poll set every
  // round anyway; only a change from another thread needs a wake-up.
  void WakeIfOtherThread() {
    if (std::this_thread::get_id() != io_id) Wake();
  }

  static dbus_bool_t AddWatch(DBusWatch* w, void* data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->watch_mu);
      self->watches.push_back(w);
    }
    self->WakeIfOtherThread();
    return TRUE;
  }
  static void RemoveWatch(DBusWatch* w, void* data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->watch_mu);
      std::erase(self->watches, w);
    }
    self->WakeIfOtherThread();
  }
  static void ToggleWatch(DBusWatch*, void* data) { static_cast<Impl*>(data)->WakeIfOtherThread(); }
  static dbus_bool_t AddTimeout(DBusTimeout* t, void* data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->watch_mu);
      self->timeouts[t] =
          SteadyClock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(t));
    }
    self->WakeIfOtherThread();
    return TRUE;
  }
  static void RemoveTimeout(DBusTimeout* t, void* data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->watch_mu);
      self->timeouts.erase(t);
    }
    self->WakeIfOtherThread();
  }
  static void ToggleTimeout(DBusTimeout* t, void* data) {
    AddTimeout(t, data);  // restarts the interval
  }
  static void WakeupMain(void* data) { static_cast<Impl*>(data)->WakeIfOtherThread(); }
  static void DispatchStatusChanged(DBusConnection*, DBusDispatchStatus, void* data) {
    static_cast<Impl*>(data)->WakeIfOtherThread();
  }

  static DBusHandlerResult Filter(DBusConnection*, DBusMessage* msg, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
      self->Accept(msg);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      self->disconnected = true;
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Every method call is ours: libdbus's own answers (its Introspect
  // document, its error texts) differ from what callers must see.
  void Accept(DBusMessage* msg) {
    Job job;
    try {
      ReadCall(msg, job.call, job.to);
    } catch (const std::exception&) {
      Outcome out;
      out.result = BusError::Failed("internal error");
      out.interface = job.call.interface;
      Send(job.to, std::move(out));
      return;
    }
    batch.push_back(std::move(job));
    ++calls_since_trim;
  }

  void Send(const ReplyTo& to, const Outcome& out) {
    BuiltReply reply = BuildReply(to, out, can_send_fds);
    if (!reply.drop_line.empty()) std::fputs(reply.drop_line.c_str(), stderr);
    if (reply.message) dbus_connection_send(conn.get(), reply.message.get(), nullptr);
  }

  // Runs the calls of one dispatch round: here, when it is a single call and
  // no worker is busy, since a hand-off costs more than the call; else on
  // the pool, in one hand-off.
  void RunBatch() {
    if (batch.empty()) return;
    std::unique_lock lock(pool_mu);
    if (batch.size() == 1 && in_flight == 0) {
      lock.unlock();
      Job job = std::move(batch.front());
      batch.clear();
      Send(job.to, table->Dispatch(std::move(job.call)));
      return;
    }
    in_flight += batch.size();
    for (Job& j : batch) jobs.push_back(std::move(j));
    batch.clear();
    lock.unlock();
    pool_cv.notify_one();
  }

  void SendFinished() {
    std::vector<Done> finished;
    {
      std::lock_guard lock(pool_mu);
      finished.swap(done);
    }
    for (const Done& d : finished) Send(d.to, d.outcome);
  }

  void WorkerLoop() {
    std::unique_lock lock(pool_mu);
    for (;;) {
      pool_cv.wait(lock, [&] { return pool_stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping
      std::vector<Job> mine(std::make_move_iterator(jobs.begin()),
                            std::make_move_iterator(jobs.end()));
      jobs.clear();
      lock.unlock();
      std::vector<Done> results;
      results.reserve(mine.size());
      for (Job& j : mine) {
        Outcome out = table->Dispatch(std::move(j.call));
        results.push_back(Done{std::move(j.to), std::move(out)});
      }
      lock.lock();
      for (Done& d : results) done.push_back(std::move(d));
      in_flight -= mine.size();
      if (io_sleeping) Wake();
    }
  }

  // Sleeps in poll until a socket, a timeout or the eventfd wants us.
  // The poll set, rebuilt every round in storage kept between rounds.
  struct PollEntry {
    DBusWatch* watch;
    std::size_t index;  // into fds
  };
  std::vector<pollfd> fds;
  std::vector<PollEntry> entries;

  void PollOnce() {
    fds.clear();
    entries.clear();
    int timeout_ms = -1;
    fds.push_back({event_fd, POLLIN, 0});
    {
      std::lock_guard lock(watch_mu);
      for (DBusWatch* w : watches) {
        if (!dbus_watch_get_enabled(w)) continue;
        unsigned flags = dbus_watch_get_flags(w);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
        entries.push_back({w, fds.size()});
        fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
      }
      const auto now = SteadyClock::now();
      for (const auto& [t, deadline] : timeouts) {
        if (!dbus_timeout_get_enabled(t)) continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
      }
    }
    if (more_to_dispatch) timeout_ms = 0;
    {
      std::lock_guard lock(pool_mu);
      if (!done.empty()) timeout_ms = 0;
      io_sleeping = timeout_ms != 0;
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    {
      std::lock_guard lock(pool_mu);
      io_sleeping = false;
    }
    if (n < 0) return;  // EINTR: go round again
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      ssize_t r = ::read(event_fd, &count, sizeof count);
      (void)r;
    }
    for (const PollEntry& e : entries) {
      short rev = fds[e.index].revents;
      if (rev == 0) continue;
      {
        // An earlier handle may have removed (and freed) this watch.
        std::lock_guard lock(watch_mu);
        if (std::find(watches.begin(), watches.end(), e.watch) == watches.end()) continue;
      }
      unsigned flags = 0;
      if (rev & POLLIN) flags |= DBUS_WATCH_READABLE;
      if (rev & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
      if (rev & POLLERR) flags |= DBUS_WATCH_ERROR;
      if (rev & POLLHUP) flags |= DBUS_WATCH_HANGUP;
      dbus_watch_handle(e.watch, flags);
    }
    HandleExpiredTimeouts();
  }

  void HandleExpiredTimeouts() {
    std::vector<DBusTimeout*> expired;
    {
      std::lock_guard lock(watch_mu);
      const auto now = SteadyClock::now();
      for (auto& [t, deadline] : timeouts) {
        if (dbus_timeout_get_enabled(t) && deadline <= now) {
          expired.push_back(t);
          deadline = now + std::chrono::milliseconds(dbus_timeout_get_interval(t));
        }
      }
    }
    for (DBusTimeout* t : expired) {
      bool still_there;
      {
        std::lock_guard lock(watch_mu);
        still_there = timeouts.count(t) != 0;
      }
      if (still_there) dbus_timeout_handle(t);
    }
  }

  // Replies waiting for the bus are bounded: past this, no new call is
  // taken until the bus has read them (libdbus then stops reading too, once
  // its own incoming limit is reached).
  static constexpr long kMaxQueuedReplyBytes = 16L << 20;
  // Freed message and reply buffers stay in the allocator's per-thread
  // heaps, so a burst of large replies would hold its peak for good. Once
  // idle after enough work, hand them back: rare enough to cost nothing.
  static constexpr std::size_t kTrimAfterCalls = 1000;
  std::size_t calls_since_trim = 0;  // I/O thread only

  void TrimWhenIdle(DBusConnection* c) {
    if (calls_since_trim < kTrimAfterCalls || !batch.empty() ||
        dbus_connection_get_outgoing_size(c) != 0) {
      return;
    }
    {
      std::lock_guard lock(pool_mu);
      if (in_flight != 0 || !done.empty()) return;
    }
    ::malloc_trim(0);
    calls_since_trim = 0;
  }

  static constexpr int kMaxCallsPerRound = 256;
  static constexpr std::size_t kMaxCallsInFlight = 1024;
  bool more_to_dispatch = false;  // a round stopped at its bound

  bool MayTakeCalls(DBusConnection* c) {
    if (dbus_connection_get_outgoing_size(c) > kMaxQueuedReplyBytes) return false;
    std::lock_guard lock(pool_mu);
    return in_flight < kMaxCallsInFlight;
  }

  void IoLoop() {
    DBusConnection* c = conn.get();
    while (!stop.load(std::memory_order_relaxed)) {
      more_to_dispatch = false;
      if (MayTakeCalls(c)) {
        // A bounded round, so that a flood of queued calls is answered in
        // slices instead of all held in memory at once.
        for (int n = 0; n < kMaxCallsPerRound; ++n) {
          if (dbus_connection_dispatch(c) != DBUS_DISPATCH_DATA_REMAINS) break;
          more_to_dispatch = n + 1 == kMaxCallsPerRound;
        }
      }
      RunBatch();
      SendFinished();
      if (disconnected || !dbus_connection_get_is_connected(c)) break;
      TrimWhenIdle(c);
      PollOnce();
    }
    StopWorkers();
    // Calls still in flight have no bus to answer on; the connection closes.
    dbus_connection_close(c);
    std::lock_guard lock(end_mu);
    serving = false;
    end_cv.notify_all();
  }

  void StopWorkers() {
    {
      std::lock_guard lock(pool_mu);
      pool_stopping = true;
    }
    pool_cv.notify_all();
    for (std::thread& w : workers) w.join();
    workers.clear();
  }
};

Connection::Connection(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { Close(); }

Result<ConnectionPtr> OpenBus(const std::string& address) {
  dbus_threads_init_default();
  ScopedError error;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
  if (raw == nullptr) return BusError::Failed(error.message());
  ConnectionPtr conn(raw);
  // dbus_bus_get* would switch this on; a daemon must outlive its bus.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  if (!dbus_bus_register(raw, error.get())) return BusError::Failed(error.message());
  return conn;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& address) {
  Result<ConnectionPtr> conn = OpenBus(address);
  if (!conn) return conn.error();
  DBusConnection* raw = conn->get();
  auto impl = std::make_unique<Impl>();
  impl->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->event_fd < 0) return BusError::Failed("eventfd failed");
  impl->conn = std::move(*conn);
  impl->can_send_fds = dbus_connection_can_send_type(raw, DBUS_TYPE_UNIX_FD);
  return std::make_unique<Connection>(Key{}, std::move(impl));
}

Result<std::uint32_t> Connection::RequestName(const std::string& name, std::uint32_t flags) {
  ScopedError error;
  int code = dbus_bus_request_name(impl_->conn.get(), name.c_str(), flags, error.get());
  if (code < 0) return BusError{error.name(), error.message()};
  return static_cast<std::uint32_t>(code);
}

void Connection::StartServing(const ObjectTable& table, ServeOptions options) {
  Impl& s = *impl_;
  DBusConnection* c = s.conn.get();
  s.table = &table;
  // Peer calls come to us too, so that every path answers them by our rules.
  dbus_connection_set_route_peer_messages(c, TRUE);
  dbus_connection_add_filter(c, &Impl::Filter, &s, nullptr);
  {
    std::lock_guard lock(s.end_mu);
    s.serving = true;
  }
  unsigned n = WorkerCount(options.workers);
  for (unsigned i = 0; i < n; ++i) s.workers.emplace_back([&s] { s.WorkerLoop(); });
  // Hooks are installed from the I/O thread, so every libdbus call on the
  // connection from here on happens there.
  s.io = std::thread([&s, c] {
    s.io_id = std::this_thread::get_id();
    dbus_connection_set_watch_functions(c, &Impl::AddWatch, &Impl::RemoveWatch, &Impl::ToggleWatch,
                                        &s, nullptr);
    dbus_connection_set_timeout_functions(c, &Impl::AddTimeout, &Impl::RemoveTimeout,
                                          &Impl::ToggleTimeout, &s, nullptr);
    dbus_connection_set_wakeup_main_function(c, &Impl::WakeupMain, &s, nullptr);
    dbus_connection_set_dispatch_status_function(c, &Impl::DispatchStatusChanged, &s, nullptr);
    s.IoLoop();
  });
}

void Connection::WaitUntilServingEnds() {
  std::unique_lock lock(impl_->end_mu);
  impl_->end_cv.wait(lock, [&] { return !impl_->serving; });
}

void Connection::Close() {
  if (!impl_) return;
  Impl& s = *impl_;
  if (s.io.joinable()) {
    s.stop = true;
    s.Wake();
    s.io.join();
  }
  if (s.conn) dbus_connection_close(s.conn.get());
}

}  // namespace bus
