#include "bus/loop/budgets.h"

#include <algorithm>

#include "bus/wire/limits.h"

namespace bus::loop {

std::size_t Budgets::sender_fds() const { return std::max(wire::kMaxFdsPerMessage, fds / 4); }

std::optional<BusError> Quotas::RefusalToHold(std::string_view sender, std::uint64_t bytes,
                                              std::size_t fds, bool sender_has_work) const {
  // Built only for a refusal: this is asked of every call that may wait.
  auto beyond_share = [] {
    return BusError{errors::kLimitsExceeded, "too much of this caller's work is waiting"};
  };
  const Usage held = pending_.of(sender);
  if (held.fds + fds > budgets_.sender_fds()) return beyond_share();
  if (held.bytes + bytes <= budgets_.sender_bytes()) {
    const std::size_t limit = bytes >= kInlineMessageBytes
                                  ? budgets_.pending_bytes
                                  : budgets_.pending_bytes + budgets_.overflow_bytes();
    if (pending_.total().bytes + bytes <= limit) return std::nullopt;
    return BusError{errors::kLimitsExceeded, "too much work is waiting"};
  }
  const bool holds_nothing = !pending_.holds(sender) && !sender_has_work;
  if (holds_nothing && large_calls_.holders() == 0) return std::nullopt;
  return beyond_share();
}

CallCharge Quotas::ChargeCall(std::string_view sender, std::size_t bytes, std::size_t fds) {
  // Larger than a share (RefusalToHold let it through as the one large call):
  // its bytes are held outside the shared budget.
  const bool large = bytes > budgets_.sender_bytes();
  CallCharge charge;
  charge.pending = pending_.Take(sender, {large ? 0 : bytes, fds});
  if (large) charge.large = large_calls_.Take(sender, {bytes, 0});
  return charge;
}

bool Quotas::RoomForResults(std::size_t bytes, bool nothing_else_held) const {
  return nothing_else_held || pending_.total().bytes + bytes <= budgets_.pending_bytes;
}

bool Quotas::MayRead(std::size_t input_fds, std::size_t queued_reply_bytes,
                     std::size_t reply_fds) const {
  const Usage held = pending_.total();
  return held.bytes < budgets_.pending_bytes + budgets_.overflow_bytes() &&
         queued_reply_bytes < budgets_.reply_bytes &&
         input_fds + held.fds + reply_fds < budgets_.fds;
}

}  // namespace bus::loop
