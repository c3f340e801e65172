// A member as an object publishes it: its name, its signatures and the
// handler that answers it.
//
// A handler reads its arguments straight from the call's body and writes its
// results straight into the reply being built: no intermediate value tree
// except where a variant needs one. The dispatcher has checked the call's
// signature against in_signature before the handler runs, and checks the
// written body against out_signature after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "bus/result.h"
#include "bus/wire/reader.h"
#include "bus/wire/writer.h"

namespace bus {

/// Builds a reply body later, on a worker: for results too large to build
/// while other callers wait. It must touch no shared state: whatever it
/// needs, it has captured.
using BodyBuilder = std::function<void(wire::Writer& out)>;

/// What a handler sees of one call.
class CallContext {
 public:
  CallContext(wire::Reader& in, wire::Writer& out, bool may_defer)
      : in_(in), out_(out), may_defer_(may_defer) {}

  wire::Reader& in() { return in_; }
  wire::Writer& out() { return out_; }

  /// Hands the whole reply body to builder instead of writing it now;
  /// held_bytes is about what builder keeps until it runs, charged to the
  /// caller meanwhile. Where deferring is not possible (already on the
  /// worker), builder runs at once.
  void Defer(BodyBuilder builder, std::size_t held_bytes) {
    if (may_defer_) {
      deferred_ = std::move(builder);
      deferred_bytes_ = held_bytes;
    } else {
      builder(out_);
    }
  }
  /// Writes the reply body with write: at once, or when large through
  /// Defer, so that a large body is built without holding up other callers.
  template <class Write>
  void WriteBody(bool large, std::size_t held_bytes, Write&& write) {
    if (large) {
      Defer(BodyBuilder(std::forward<Write>(write)), held_bytes);
    } else {
      write(out_);
    }
  }
  BodyBuilder& deferred() { return deferred_; }
  std::size_t deferred_bytes() const { return deferred_bytes_; }

 private:
  wire::Reader& in_;
  wire::Writer& out_;
  bool may_defer_;
  BodyBuilder deferred_;
  std::size_t deferred_bytes_ = 0;
};

/// Answers one call: writes the results into ctx.out(), or returns the error
/// to send instead. Must be safe to run from the event loop and the worker
/// at once.
using Handler = std::function<Result<Unit>(CallContext& ctx)>;

struct Member {
  std::string name;
  std::string in_signature;
  std::string out_signature;
  Handler handler;
  /// Whether the handler uses state that a call answered on the worker may
  /// hold (behind a lock): such a call is not run on the event loop while
  /// the worker answers one, so the loop never waits for that lock.
  bool shares_state = true;
  /// Whether the handler may leave its reply body to build later (Defer):
  /// such a call holds its results until then, so while the budgets are
  /// full it waits to be run, and calls that hold nothing go first. Only
  /// members that change nothing may say so: one still waiting when its
  /// caller leaves is skipped.
  bool may_defer = false;
};

/// Names for Member's flags where a table of members sets them.
inline constexpr bool kSharesState = true;
inline constexpr bool kMayDefer = true;

}  // namespace bus
