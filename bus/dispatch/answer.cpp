#include "bus/dispatch/answer.h"

#include <string_view>
#include <utility>

#include "bus/wire/limits.h"
#include "bus/wire/names.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"

namespace bus {
namespace {

using wire::Buffer;
using wire::MessageType;

// Only builds the log line, for example "dbus: dropping invalid reply to a.b.Get on obj /x:
// invalid error name" with its newline. It never touches the buffer, so a caller that has begun a
// message must truncate first.
Dropped Drop(const ReplyView& to, std::string_view why) {
  Dropped dropped;
  std::string& line = dropped.line;
  line = "dbus: dropping invalid reply to ";
  for (std::string_view piece :
       {to.interface, std::string_view("."), to.member, std::string_view(" on obj "), to.path,
        std::string_view(": "), why, std::string_view("\n")}) {
    line += piece;
  }
  return dropped;
}

wire::OutgoingHeader ReplyHeader(const ReplyView& to, MessageType type, std::uint32_t serial) {
  wire::OutgoingHeader h;
  h.type = type;
  // Nobody answers a reply.
  h.flags = wire::flags::kNoReplyExpected;
  h.serial = serial;
  h.destination = to.destination;
  h.reply_serial = to.reply_serial;
  return h;
}

// Error replies go out even to calls that asked for no reply.
Answer Error(const ReplyView& to, const BusError& error, Buffer& out, Serials& serials) {
  // Both checks come before the first byte is written and before a serial is taken, so these drops
  // have nothing to undo.
  if (!wire::IsValidErrorName(error.name)) return Drop(to, "invalid error name");
  if (!wire::IsValidUtf8(error.message)) return Drop(to, "error message is not valid UTF-8");
  const std::size_t start = out.size();
  try {
    wire::OutgoingHeader h = ReplyHeader(to, MessageType::kError, serials.Next());
    h.error_name = error.name;
    h.signature = "s";
    wire::BeginMessage(out, h);
    wire::Writer w(out, start);
    w.String(error.message);
    wire::FinishMessage(out, start);
  } catch (...) {
    out.Truncate(start);
    return Drop(to, "out of memory");
  }
  return Replied{};
}

// The body of the method reply that starts at `start` has been written up to
// out.size(): check it against what the member declares, then complete the
// header. On any fault the reply is taken back out of the buffer. A reply
// carries at most call_fds fds, the number its call brought: the bus took
// that many from the caller, so it takes them from us (a stock dbus-daemon
// disconnects a sender of more than 16).
Answer Seal(const ReplyView& to, Buffer& out, std::size_t start, std::size_t body_start,
            std::vector<UnixFd> fds, std::size_t call_fds) {
  const std::size_t total = out.size() - start + (fds.empty() ? 0 : 8);
  if (total > wire::kMaxMessageBytes) {
    out.Truncate(start);
    return Drop(to, "message of " + std::to_string(total) + " bytes exceeds the 128 MiB limit");
  }
  if (fds.size() > call_fds) {
    out.Truncate(start);
    return Drop(to, std::to_string(fds.size()) + " unix fds are more than the call brought (" +
                        std::to_string(call_fds) + ")");
  }
  const Buffer& bytes = out;
  Result<Unit> valid =
      wire::ValidateBody(bytes.bytes().subspan(start), body_start - start, out.size() - body_start,
                         to.out_signature, wire::Endian::kLittle, fds.size());
  if (!valid.ok()) {
    out.Truncate(start);
    return Drop(to, valid.error().message);
  }
  wire::FinishMessage(out, start, static_cast<std::uint32_t>(fds.size()));
  return Replied{std::move(fds)};
}

// A method reply whose body fill writes: for what the layer answers itself
// (Peer, the generated Introspect) and for deferred bodies.
template <class Fill>
Answer ReplyWith(const ReplyView& to, Buffer& out, Serials& serials, Fill&& fill) {
  if (to.no_reply) return NoReply{};
  const std::size_t start = out.size();
  try {
    wire::OutgoingHeader h = ReplyHeader(to, MessageType::kMethodReturn, serials.Next());
    h.signature = to.out_signature;
    wire::BeginMessage(out, h);
    const std::size_t body_start = out.size();
    wire::Writer w(out, start);
    fill(w);
    // The layer's own replies carry no fds, nor does a body built after its
    // call's fds were closed.
    return Seal(to, out, start, body_start, std::move(w.fds()), 0);
  } catch (...) {
    out.Truncate(start);
    return Error(to, BusError::Failed("internal error"), out, serials);
  }
}

// Leaves out_signature empty; a target that returns a body sets it before replying, and Ping
// relies on it staying empty.
ReplyView ReplyToCall(const wire::Header& call) {
  ReplyView to;
  to.destination = call.sender;
  to.reply_serial = call.serial;
  to.no_reply = call.no_reply_expected();
  to.member = call.member;
  to.path = call.path;
  to.interface = call.interface;
  return to;
}

}  // namespace

Answer AnswerError(const wire::Header& call, const BusError& error, Buffer& out, Serials& serials) {
  try {
    return Error(ReplyToCall(call), error, out, serials);
  } catch (...) {
    // Error can still throw while it builds a drop line, as that allocates outside its own try
    // block. The call then goes unanswered.
    return NoReply{};
  }
}

Answer AnswerCall(const ObjectTable& table, const wire::Header& call,
                  std::span<const std::uint8_t> message, std::span<const UnixFd> fds, Buffer& out,
                  Serials& serials, bool may_defer) {
  return AnswerCall(table, table.Resolve(call.path, call.interface, call.member), call, message,
                    fds, out, serials, may_defer);
}

Answer AnswerCall(const ObjectTable& table, const Target& target, const wire::Header& call,
                  std::span<const std::uint8_t> message, std::span<const UnixFd> fds, Buffer& out,
                  Serials& serials, bool may_defer) {
  ReplyView to = ReplyToCall(call);
  if (!target.interface.empty()) to.interface = target.interface;
  const bool no_args = call.signature.empty();
  switch (target.kind) {
    case Target::Kind::kError:
      return Error(to, target.error, out, serials);
    case Target::Kind::kPing:
      if (!no_args) return Error(to, BusError::InvalidArgs(), out, serials);
      return ReplyWith(to, out, serials, [](wire::Writer&) {});
    case Target::Kind::kGetMachineId:
      if (!no_args) return Error(to, BusError::InvalidArgs(), out, serials);
      to.out_signature = "s";
      return ReplyWith(to, out, serials, [&](wire::Writer& w) { w.String(table.machine_id()); });
    case Target::Kind::kChildNodes:
      if (!no_args) return Error(to, BusError::InvalidArgs(), out, serials);
      to.out_signature = "s";
      return ReplyWith(to, out, serials,
                       [&](wire::Writer& w) { w.String(table.ChildNodesDocument(call.path)); });
    case Target::Kind::kMember:
      break;
  }

  const Member& member = *target.member;
  if (call.signature != member.in_signature)
    return Error(to, BusError::InvalidArgs(), out, serials);
  const std::size_t start = out.size();
  try {
    to.out_signature = member.out_signature;
    wire::OutgoingHeader h = ReplyHeader(to, MessageType::kMethodReturn, serials.Next());
    h.signature = to.out_signature;
    wire::BeginMessage(out, h);
    const std::size_t body_start = out.size();
    wire::Writer w(out, start);
    wire::Reader r(message, call.body_offset, call.endian, fds);
    CallContext ctx(r, w, may_defer);
    Result<Unit> result = member.handler(ctx);
    if (!result.ok()) {
      out.Truncate(start);
      return Error(to, result.error(), out, serials);
    }
    if (r.failed()) {
      out.Truncate(start);
      return Error(to, BusError::Failed("internal error"), out, serials);
    }
    if (to.no_reply) {
      out.Truncate(start);
      return NoReply{};
    }
    if (ctx.deferred()) {
      out.Truncate(start);
      return Deferred{std::move(ctx.deferred()), ctx.deferred_bytes(), ReplyTo::Copy(to)};
    }
    return Seal(to, out, start, body_start, std::move(w.fds()), fds.size());
  } catch (...) {
    // A member that throws (an allocation failure on a huge input, a bug)
    // must not take the daemon down; the caller gets a plain failure.
    out.Truncate(start);
    return Error(to, BusError::Failed("internal error"), out, serials);
  }
}

Answer AnswerReceivedCall(const ObjectTable& table, const Target& target, const wire::Header& call,
                          std::span<const std::uint8_t> message, std::span<const UnixFd> fds,
                          Buffer& out, Serials& serials, bool may_defer) {
  // The header's signature was checked when it was parsed.
  Result<Unit> valid = wire::ValidateParsedBody(message, call, fds.size());
  if (!valid.ok()) return AnswerError(call, BusError::InvalidArgs(), out, serials);
  return AnswerCall(table, target, call, message, fds, out, serials, may_defer);
}

// The reply takes a fresh serial at this point, and a builder that throws gives the caller an
// "internal error" reply.
Answer FinishDeferred(Deferred deferred, Buffer& out, Serials& serials) {
  return ReplyWith(deferred.to.view(), out, serials, [&](wire::Writer& w) { deferred.builder(w); });
}

}  // namespace bus
