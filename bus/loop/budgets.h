// What the loop may hold on behalf of callers, and every question of
// admission asked of it: may a call be held, may more input be read, is
// there room for results still to build. One rule serves the calls held
// at start-up and those held while serving.
//
// Reading goes on while calls are held: what must wait is bounded here,
// call by call, so that a full budget refuses the next heavy call rather
// than stopping the loop from reading (and so answering) everyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bus/bus_error.h"
#include "bus/loop/charge.h"

namespace bus::loop {

/// A message at least this large is validated and answered on the worker.
inline constexpr std::size_t kInlineMessageBytes = std::size_t{64} << 10;
/// A reply at least this large is queued as an entry of its own.
inline constexpr std::size_t kLargeReplyBytes = std::size_t{64} << 10;

struct Budgets {
  /// Bytes of calls taken but not yet answered (waiting or with the worker),
  /// and of results still to build.
  std::size_t pending_bytes = std::size_t{64} << 20;
  /// Bytes of replies not yet written.
  std::size_t reply_bytes = std::size_t{32} << 20;
  /// Unix fds held, in every stage.
  std::size_t fds = 1024;
  /// What one sender may have held: a share of the above. Beyond it, one
  /// call at a time, from a sender with nothing else held, is taken outside
  /// pending_bytes: so a single message up to the protocol's limit can be
  /// served; another such call meanwhile is refused.
  std::size_t sender_bytes() const { return pending_bytes / 4; }
  /// Light calls (below kInlineMessageBytes) may be held this much past
  /// pending_bytes, so that a budget full of heavy calls does not refuse
  /// the small ones waiting behind their own sender.
  std::size_t overflow_bytes() const { return pending_bytes / 16; }
  std::size_t sender_fds() const;
};

/// What one held call is charged: its bytes and fds, or, for the one call
/// beyond a share, its fds to the budget and its bytes beside it.
struct CallCharge {
  Charge pending;
  Charge large;
};

class Quotas {
 public:
  /// pending is where held calls are charged (those held at start-up come
  /// charged to it already).
  Quotas(Budgets budgets, Ledger& pending) : budgets_(budgets), pending_(pending) {}
  Quotas(const Quotas&) = delete;
  /// Budgets for serving, once its options are known; until then (calls
  /// held at start-up) the defaults.
  void set_budgets(Budgets budgets) { budgets_ = budgets; }
  Quotas& operator=(const Quotas&) = delete;

  /// Whether a call of sender's, of bytes and fds, may be held now: nothing
  /// when it may, else the LimitsExceeded it gets. Within the sender's
  /// share, a heavy call fits while the whole stays within pending_bytes, a
  /// light one within the overflow past it; beyond the share, only the one
  /// large call, from a sender holding nothing. sender_has_work: the sender
  /// has calls held that are charged nowhere (results to build that hold
  /// nothing, say).
  std::optional<BusError> RefusalToHold(std::string_view sender, std::uint64_t bytes,
                                        std::size_t fds, bool sender_has_work) const;
  /// Charges a call RefusalToHold admitted, already read whole (so its
  /// bytes fit a size_t). Throws std::bad_alloc.
  CallCharge ChargeCall(std::string_view sender, std::size_t bytes, std::size_t fds);
  /// Charges results still to build. Throws std::bad_alloc.
  Charge ChargeResults(std::string_view sender, std::size_t bytes) {
    return pending_.Take(sender, {bytes, 0});
  }
  /// Whether results holding bytes fit now; when nothing else is at work
  /// that could make room (nothing_else_held), they always do, so that no
  /// call waits for ever.
  bool RoomForResults(std::size_t bytes, bool nothing_else_held) const;
  /// Whether reading more input stays within the budgets: input_fds are
  /// those read and not yet taken, queued_reply_bytes and reply_fds what
  /// the output holds. A backstop: RefusalToHold keeps the bytes held below it.
  bool MayRead(std::size_t input_fds, std::size_t queued_reply_bytes, std::size_t reply_fds) const;
  /// Whether another reply may be built (the worker's next job).
  bool RoomForReplies(std::size_t queued_reply_bytes) const {
    return queued_reply_bytes < budgets_.reply_bytes;
  }

  const Budgets& budgets() const { return budgets_; }
  const Ledger& pending() const { return pending_; }
  const Ledger& large_calls() const { return large_calls_; }

 private:
  Budgets budgets_;
  Ledger& pending_;
  // The one call at a time held beyond a share (its bytes; its fds are in
  // pending_).
  Ledger large_calls_;
};

}  // namespace bus::loop
