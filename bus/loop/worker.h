// The worker: one thread for the calls whose cost would hold up everyone
// else on the event loop (a large message to validate and decode, a reply
// body of many megabytes to build).
//
// It takes one job at a time; the loop decides when to give it the next,
// so what the worker produces stays within the loop's budgets. Finished
// jobs are handed back with a write to an eventfd the loop polls.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/dispatch/answer.h"
#include "bus/dispatch/object_table.h"
#include "bus/loop/received_call.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "util/annotated_mutex.h"
#include "util/unique_fd.h"

namespace bus::loop {

struct Job {
  std::string sender;
  /// A whole call to validate and answer...
  std::optional<ReceivedCall> call;
  /// ... or a reply whose body a member deferred.
  std::optional<Answer> deferred;
  /// The call runs a member that shares state (Member::shares_state): the
  /// loop runs no such member meanwhile. A deferred body shares nothing.
  bool shares_state = false;
};

struct Done {
  std::string sender;
  /// The call's bytes, if the job was a call.
  std::size_t call_bytes = 0;
  /// The reply, when there is one.
  wire::Buffer reply;
  std::vector<UnixFd> fds;
  std::string drop_line;
};

class Worker {
 public:
  /// Answers with table; writes to wake_fd (an eventfd) when a job is done.
  Worker(const ObjectTable& table, Serials& serials, int wake_fd);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// No job queued or running.
  bool idle() const EXCLUDES(mu_);
  /// Starts job; only while idle().
  void Submit(Job job) EXCLUDES(mu_);
  /// The finished job, if any.
  std::optional<Done> TakeDone() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  Done Process(Job job);

  const ObjectTable& table_;
  Serials& serials_;
  int wake_fd_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::optional<Job> job_ GUARDED_BY(mu_);
  std::optional<Done> done_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // from Submit until TakeDone
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace bus::loop
