// Keeping many calls in flight on one client, as a busy caller does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "tests/support/calls.h"
#include "tests/support/libdbus/client.h"

namespace testing_support {

/// Keeps up to `depth` calls in flight on one client: Send waits for the
/// oldest reply once that many are outstanding. Each reply goes to
/// `on_reply` with the tag its call was sent with, in the order sent.
class Pipeline {
 public:
  using OnReply = std::function<void(std::uint64_t tag, CallResult&& reply)>;

  Pipeline(libdbus::Client& client, std::size_t depth, OnReply on_reply)
      : client_(client), depth_(depth), on_reply_(std::move(on_reply)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// False when the call could not be built or sent (it gets no reply).
  bool Send(const MethodCall& call, std::uint64_t tag) {
    while (in_flight_.size() >= depth_) CollectOldest();
    const std::uint32_t serial = client_.Send(call);
    if (serial == 0) return false;
    in_flight_.push_back({serial, tag});
    return true;
  }

  /// Waits for every outstanding reply.
  void Drain() {
    while (!in_flight_.empty()) CollectOldest();
  }

 private:
  void CollectOldest() {
    const auto [serial, tag] = in_flight_.front();
    in_flight_.pop_front();
    on_reply_(tag, client_.Wait(serial));
  }

  libdbus::Client& client_;
  std::size_t depth_;
  OnReply on_reply_;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> in_flight_;
};

}  // namespace testing_support
