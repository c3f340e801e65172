// The event loop of a connection that serves: rounds of named steps, one
// after another, until the bus goes away or the connection is closed.
//
//   collect the worker's results -> give it the next job -> write replies
//   -> give back idle memory -> wait -> read and take what came
//
// While calls keep coming several at a time, a round reads before it waits,
// and waits only when the read finds nothing; when such reads keep finding
// nothing (a bus that hands over whole batches at once), it tries them only
// now and then. While a caller sends calls without waiting for each reply,
// the round may let them gather a moment before it reads (gather.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus/dispatch/answer.h"
#include "bus/dispatch/object_table.h"
#include "bus/loop/budgets.h"
#include "bus/loop/charge.h"
#include "bus/loop/gather.h"
#include "bus/loop/input_stream.h"
#include "bus/loop/next_message.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/received_call.h"
#include "bus/loop/scheduler.h"
#include "bus/loop/worker.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus::loop {

/// The bus's own name: only the bus sends as it.
inline constexpr char kBusName[] = "org.freedesktop.DBus";

/// A method call that came while start-up waited for a reply of the
/// bus's, and what it holds.
struct HeldCall {
  ReceivedCall call;
  CallCharge charge;
};
using HeldCalls = std::deque<HeldCall>;

class ServeLoop {
 public:
  /// socket and wake (an eventfd: the worker is done, or stop was set) are
  /// not owned; in and out work on socket. quotas is what calls held for
  /// callers are charged to (HeldCalls already are).
  ServeLoop(int socket, int wake, InputStream& in, OutputQueue& out, Serials& serials,
            const ObjectTable& table, Quotas& quotas, const std::atomic<bool>& stop);

  /// Takes the calls held at start-up and what the input already holds,
  /// then runs rounds until the connection is over.
  void Run(HeldCalls held);

 private:
  // Runs step (one round, or taking what the input holds); false when the
  // connection is over.
  template <class Step>
  bool Guarded(Step&& step);
  // One round; false when the connection is over.
  bool Round();
  void CollectWorkerResults();
  void SubmitNextJob();
  // False when the socket failed.
  bool WriteReplies();
  void GiveBackIdleMemory();
  // Waits for the socket or the wake fd; whether there is input to read
  // (or a hang-up to find), or an error other than an interruption. Waits
  // a moment only after running out of memory, or while calls wait for the
  // state lock (which the worker may release before its job ends).
  enum class Woken { kNothingToRead, kInput, kFailed };
  Woken Wait();
  // Lets calls gather a moment before reading: returns early when the
  // worker wakes the loop.
  void Gather();
  // Reads up to a few times, taking what each read completes: whether
  // anything came, nothing did (the socket would block), or the connection
  // is over.
  enum class Read { kData, kNothing, kOver };
  Read ReadRound();
  // Takes the whole messages the input holds while the budgets have room;
  // false when the stream is beyond repair.
  bool TakeInput();
  void Take(const Incoming& incoming);
  void OnSignal(const wire::Header& h, std::span<const std::uint8_t> message);

  int socket_;
  int wake_;
  InputStream& in_;
  OutputQueue& out_;
  Serials& serials_;
  const std::atomic<bool>& stop_;
  Worker worker_;
  Scheduler scheduler_;
  MayTake may_take_;
  std::size_t since_trim_ = 0;
  // The last round ran out of memory: the next waits a moment for some.
  bool backing_off_ = false;
  // Whether the last read brought several messages: then the next round
  // reads before it polls, unless such reads found nothing lately.
  bool came_together_ = false;
  // Reads first in a row that found nothing, and batches polled for since
  // one was last tried.
  unsigned read_first_misses_ = 0;
  unsigned batches_since_try_ = 0;
  std::uint64_t messages_taken_ = 0;
  // Whether the last read brought two calls of one sender (who does not
  // wait for each reply), and the senders of its last few calls.
  bool pipelined_ = false;
  std::array<std::string, 4> recent_senders_;
  std::size_t next_recent_ = 0;
  Gathering gathering_;
  // Whether TakeInput stopped at full budgets with input still to take.
  bool input_left_ = false;
};

}  // namespace bus::loop
