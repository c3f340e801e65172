/*
 * Runs one job at a time on its own thread. Submit stores the job and signals the thread, which
 * processes it, stores the result and writes to the eventfd; the loop then fetches it with
 * TakeDone. busy_ stays set until that fetch, so no result is overwritten while Submit is called
 * only when idle.
 */
#include "bus/loop/worker.h"

#include <unistd.h>

#include <cstdint>
#include <variant>

namespace bus::loop {

Worker::Worker(const ObjectTable& table, Serials& serials, int wake_fd)
    : table_(table), serials_(serials), wake_fd_(wake_fd), thread_([this] { Run(); }) {}

// A job still queued is dropped, but one already running is finished before join returns.
Worker::~Worker() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyOne();
  thread_.join();
}

bool Worker::idle() const {
  util::MutexLock lock(mu_);
  return !busy_;
}

void Worker::Submit(Job job) {
  {
    util::MutexLock lock(mu_);
    job_ = std::move(job);
    busy_ = true;
  }
  cv_.NotifyOne();
}

std::optional<Done> Worker::TakeDone() {
  util::MutexLock lock(mu_);
  if (!done_) return std::nullopt;
  std::optional<Done> d = std::move(done_);
  // A moved-from optional still holds a value; without the reset the same result would be handed
  // out twice.
  done_.reset();
  busy_ = false;
  return d;
}

void Worker::Run() {
  util::MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && !job_.has_value()) cv_.Wait(mu_);
    if (stopping_) return;
    Job job = std::move(*job_);
    job_.reset();
    // Unlocked while processing, so the loop's idle() and TakeDone() never wait for a long job.
    lock.Unlock();
    Done d = Process(std::move(job));
    lock.Lock();
    done_ = std::move(d);
    const std::uint64_t one = 1;
    // The loop drains the eventfd every time it wakes; a failed write
    // cannot happen short of the counter overflowing.
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }
}

Done Worker::Process(Job job) {
  Done d;
  d.sender = std::move(job.sender);
  try {
    Answer a;
    if (job.deferred) {
      a = FinishDeferred(std::move(*job.deferred), d.reply, serials_);
    } else if (job.call) {
      const ReceivedCall& call = *job.call;
      d.call_bytes = call.size();
      a = AnswerReceivedCall(table_, call.target, call.header, call.bytes(), call.fds, d.reply,
                             serials_, false);
    }
    if (auto* replied = std::get_if<Replied>(&a)) d.fds = std::move(replied->fds);
    if (auto* dropped = std::get_if<Dropped>(&a)) d.drop_line = std::move(dropped->line);
  } catch (...) {
    // Discards a half-built reply; the Done still goes back, so busy_ can clear.
    d.reply.Release();
    d.fds.clear();
  }
  // The call's bytes may hold a secret: wiped as they go.
  if (job.call) job.call->message.Release();
  return d;
}

}  // namespace bus::loop
