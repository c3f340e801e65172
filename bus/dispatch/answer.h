// Answering one method call: resolve it, check its arguments, run the
// member, and write the reply (or the error reply) into an output buffer,
// validated before anyone can send it.
//
// A reply that would not be a valid message is not written; the caller
// gets the line for standard error instead:
//   "dbus: dropping invalid reply to <interface>.<member> on obj <path>: <why>"
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bus/dispatch/member.h"
#include "bus/dispatch/object_table.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus {

/// Where reply serials come from: unique and never 0, from any thread.
class Serials {
 public:
  std::uint32_t Next() {
    std::uint32_t s = next_.fetch_add(1, std::memory_order_relaxed);
    if (s == 0) s = next_.fetch_add(1, std::memory_order_relaxed);  // after wrapping round
    return s;
  }

 private:
  std::atomic<std::uint32_t> next_{1};
};

/// Who a reply goes to, and what a drop report names, as views into the
/// call (or into a ReplyTo).
struct ReplyView {
  std::string_view destination;  // the caller's unique name; empty off a bus
  std::uint32_t reply_serial = 0;
  bool no_reply = false;
  std::string_view interface;  // as resolved
  std::string_view member;
  std::string_view path;
  std::string_view out_signature;
};

/// The same, copied out of the call, so that a reply built later does not
/// need the call's bytes.
struct ReplyTo {
  std::string destination;
  std::uint32_t reply_serial = 0;
  bool no_reply = false;
  std::string interface;
  std::string member;
  std::string path;
  std::string out_signature;

  static ReplyTo Copy(const ReplyView& v) {
    return {std::string(v.destination),  v.reply_serial,        v.no_reply,
            std::string(v.interface),    std::string(v.member), std::string(v.path),
            std::string(v.out_signature)};
  }
  ReplyView view() const {
    return {destination, reply_serial, no_reply, interface, member, path, out_signature};
  }
};

/// A reply or an error reply was appended to the buffer.
struct Replied {
  /// The unix fds the reply carries.
  std::vector<UnixFd> fds;
};

/// The call asked for no reply and succeeded: nothing appended.
struct NoReply {};

/// The reply would not have been a valid message: nothing appended.
struct Dropped {
  /// The report for standard error, ending in a newline.
  std::string line;
};

/// The reply's body is to be built later, by FinishDeferred.
struct Deferred {
  BodyBuilder builder;
  /// About what builder holds until it runs.
  std::size_t held_bytes = 0;
  ReplyTo to;
};

/// What became of one call; a default one is NoReply.
using Answer = std::variant<NoReply, Replied, Dropped, Deferred>;

/// Answers the method call in message (validated, header already parsed),
/// appending the reply to out. With may_defer, a member may hand its body
/// to a builder for later (Deferred); otherwise everything is built now.
/// Never throws: an exception from a member becomes Failed "internal
/// error"; one while building a reply drops it.
/// target is what table resolved the call to (once, by whoever holds the
/// call); the overload without it resolves it here.
Answer AnswerCall(const ObjectTable& table, const Target& target, const wire::Header& call,
                  std::span<const std::uint8_t> message, std::span<const UnixFd> fds,
                  wire::Buffer& out, Serials& serials, bool may_defer);
Answer AnswerCall(const ObjectTable& table, const wire::Header& call,
                  std::span<const std::uint8_t> message, std::span<const UnixFd> fds,
                  wire::Buffer& out, Serials& serials, bool may_defer);

/// AnswerCall for a call whose header has been parsed but whose body has
/// not been validated yet: a body that does not fit its signature, or whose
/// fd indexes pass the fds that came (fds.size()), gets InvalidArgs (see
/// AnswerError) instead.
Answer AnswerReceivedCall(const ObjectTable& table, const Target& target, const wire::Header& call,
                          std::span<const std::uint8_t> message, std::span<const UnixFd> fds,
                          wire::Buffer& out, Serials& serials, bool may_defer);

/// Answers a call with an error reply, without running anything: a call
/// whose header is valid but whose body is not (InvalidArgs: a bus validates
/// what it relays, so this is a difference of opinion between the bus and
/// us), one that cannot be taken now (LimitsExceeded), one the layer failed
/// to take (Failed).
Answer AnswerError(const wire::Header& call, const BusError& error, wire::Buffer& out,
                   Serials& serials);

/// Runs a deferred builder and appends its reply to out (Replied, NoReply or
/// Dropped).
Answer FinishDeferred(Deferred deferred, wire::Buffer& out, Serials& serials);

}  // namespace bus
