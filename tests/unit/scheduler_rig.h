// The scheduler, fed calls through a real input stream as the loop feeds
// it, with a worker that the test runs by hand: it takes its next job when
// told, and does it (as the worker would) when told. The replies the
// scheduler writes are read back in order.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bus/dispatch/answer.h"
#include "bus/loop/budgets.h"
#include "bus/loop/input_stream.h"
#include "bus/loop/next_message.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/received_call.h"
#include "bus/loop/scheduler.h"
#include "bus/wire/header.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"
#include "tests/support/sockets.h"
#include "util/unique_fd.h"

namespace bus::loop {

class SchedulerRig {
 public:
  /// A budget of 4 MiB: a share of 1 MiB.
  static constexpr std::size_t kPending = std::size_t{4} << 20;
  // No bound on replies: nothing writes them out here (the queue has no
  // fd); they are read back from its batch.
  static constexpr std::size_t kReplies = std::numeric_limits<std::size_t>::max();

  explicit SchedulerRig(const ObjectTable& table, std::size_t pending = kPending)
      : table_(table),
        pair_(testing_support::UnixSocketPair(SOCK_NONBLOCK)),
        in_(pair_.first.get()),
        out_(-1),
        quotas_(Budgets{pending, kReplies, 64}, pending_),
        scheduler_(table, serials_, out_, quotas_),
        may_take_([this](const wire::Header& h, std::uint64_t length) {
          return scheduler_.RefusalOfLarge(h, length);
        }) {}

  /// Sends one call, taking input as the loop would while it goes.
  void Send(const wire::Buffer& call, int fds = 0) {
    std::vector<int> to_send;
    for (int i = 0; i < fds; ++i) to_send.push_back(::dup(devnull_.get()));
    std::size_t done = 0;
    while (done < call.size()) {
      const ssize_t n =
          testing_support::SendWithFds(pair_.second.get(), call.data() + done, call.size() - done,
                                       done == 0 ? to_send : std::vector<int>{}, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        Pump();
      }
    }
    for (int fd : to_send) ::close(fd);
    Pump();
  }

  /// The worker takes its next job, if it has none and there is one.
  void StartJob() {
    if (!with_worker_) with_worker_ = scheduler_.NextJob();
  }
  /// The job the worker has, as "<sender>" plus " results" for a reply
  /// body; empty when it has none.
  std::string WithWorker() const {
    if (!with_worker_) return "";
    return with_worker_->sender + (with_worker_->deferred ? " results" : "");
  }
  /// The worker does its job, if it has one (its reply as the worker
  /// writes it, when real), and takes the next.
  void FinishJob(bool real = false) {
    if (with_worker_) {
      Done d;
      d.sender = with_worker_->sender;
      if (with_worker_->call) d.call_bytes = with_worker_->call->size();
      if (real) Do(*with_worker_, d);
      with_worker_.reset();
      scheduler_.Finished(std::move(d));
    }
    StartJob();
  }

  void Leave(const std::string& sender) { scheduler_.SenderGone(sender); }

  /// Lets the worker finish everything there is.
  void Drain(bool real = false) {
    Pump();
    for (int i = 0; i < 100000 && (with_worker_ || !scheduler_.idle()); ++i) FinishJob(real);
  }

  /// The replies written since last asked, in order: the reply serial, and
  /// the error's name after it for an error.
  std::vector<std::string> Replies() {
    std::vector<std::string> got;
    wire::Buffer& batch = out_.batch();
    std::span<const std::uint8_t> rest = batch.bytes();
    while (!rest.empty()) {
      auto length = wire::FrameLength(rest);
      if (!length.ready()) {
        ADD_FAILURE() << "a reply is cut short";
        break;
      }
      auto h = wire::ParseMessage(rest.first(*length));
      if (!h.ok()) {
        ADD_FAILURE() << h.error().message;
        break;
      }
      std::string reply = std::to_string(h->reply_serial.value_or(0));
      if (h->type == wire::MessageType::kError) reply += " " + std::string(h->error_name);
      got.push_back(std::move(reply));
      rest = rest.subspan(*length);
    }
    batch.Truncate(0);
    return got;
  }

  Scheduler& scheduler() { return scheduler_; }
  const Ledger& pending() const { return pending_; }

 private:
  // What the worker does with a job.
  void Do(Job& job, Done& d) {
    Answer a;
    if (job.deferred) {
      a = FinishDeferred(std::move(*job.deferred), d.reply, serials_);
    } else if (job.call) {
      const ReceivedCall& call = *job.call;
      a = AnswerReceivedCall(table_, call.target, call.header, call.bytes(), call.fds, d.reply,
                             serials_, false);
    }
    if (auto* replied = std::get_if<Replied>(&a)) d.fds = std::move(replied->fds);
  }

  void Pump() {
    while (in_.ReadOnce(std::size_t{256} << 10) == InputStream::ReadStatus::kData) {
      for (;;) {
        auto next = NextMessage(in_, out_.batch(), serials_, may_take_);
        ASSERT_FALSE(next.failed()) << next.error().message;
        if (next.not_yet()) break;
        const auto& [bytes, h] = *next;
        std::optional<std::vector<UnixFd>> fds = in_.TakeFds(h.unix_fds);
        ASSERT_TRUE(fds.has_value());
        scheduler_.TakeCall(FrontMessage(in_, bytes, h), std::move(*fds));
      }
      in_.Compact();
    }
  }

  const ObjectTable& table_;
  std::pair<util::UniqueFd, util::UniqueFd> pair_;
  util::UniqueFd devnull_{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  Serials serials_;
  InputStream in_;
  OutputQueue out_;
  Ledger pending_;
  Quotas quotas_;
  Scheduler scheduler_;
  MayTake may_take_;
  std::optional<Job> with_worker_;
};

}  // namespace bus::loop
