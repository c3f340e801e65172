/*
 * Runs calls through an ObjectTable in memory, with no bus or socket. DispatchValues writes a call
 * to wire bytes, parses them back, has the table answer and decodes the reply; AnswerWireMessage
 * starts from given bytes and hands back the raw reply. Both answer through AnswerNow, so a
 * deferred body is finished before they return. ValueMember makes table entries from handlers that
 * work on lists of values.
 */
#include "tests/support/loopback/loopback.h"

#include <utility>
#include <variant>
#include <vector>

#include "bus/dispatch/answer.h"
#include "bus/wire/header.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"

namespace loopback {
namespace {

using bus::Answer;
using bus::BusError;
using bus::ObjectTable;
using bus::Result;
using bus::Value;
namespace wire = bus::wire;

// Answers a parsed call, building a deferred body at once.
Answer AnswerNow(const ObjectTable& table, const wire::Header& h,
                 std::span<const std::uint8_t> message, std::span<const bus::UnixFd> fds,
                 wire::Buffer& out) {
  // Serials start afresh for each call, and the same object serves both steps, so a deferred reply
  // continues from the state AnswerCall left.
  bus::Serials serials;
  Answer a = bus::AnswerCall(table, h, message, fds, out, serials, true);
  if (auto* deferred = std::get_if<bus::Deferred>(&a)) {
    a = bus::FinishDeferred(std::move(*deferred), out, serials);
  }
  return a;
}

}  // namespace

Outcome DispatchValues(const ObjectTable& table, const Call& call) {
  Outcome outcome;
  const std::string signature = bus::SignatureOf(call.args);
  wire::Buffer message;
  wire::OutgoingHeader oh;
  oh.type = wire::MessageType::kMethodCall;
  oh.flags = call.no_reply ? wire::flags::kNoReplyExpected : 0;
  oh.serial = 1;
  oh.path = call.path;
  oh.interface = call.interface;
  oh.member = call.member;
  oh.signature = signature;
  wire::BeginMessage(message, oh);
  wire::Writer w(message, 0);
  for (const Value& v : call.args) w.Write(v);
  // The descriptors are known only once the arguments are written, so their number goes into the
  // message last, through FinishMessage.
  const std::vector<bus::UnixFd> fds = w.fds();
  wire::FinishMessage(message, 0, static_cast<std::uint32_t>(fds.size()));
  // The call is parsed back from its own bytes, so the table sees what a received message would
  // give. A malformed call ends here as a Failed result and is never dispatched.
  Result<wire::Header> h = wire::ParseMessage(message.bytes(), fds.size());
  if (!h.ok()) {
    outcome.result = BusError::Failed("not a valid call: " + h.error().message);
    return outcome;
  }

  wire::Buffer out;
  Answer a = AnswerNow(table, *h, message.bytes(), fds, out);
  const auto* replied = std::get_if<bus::Replied>(&a);
  // Every answer other than Replied counts as silence; a Dropped one also brings its reason.
  if (replied == nullptr) {
    outcome.silent = true;
    if (const auto* dropped = std::get_if<bus::Dropped>(&a)) outcome.drop_reason = dropped->line;
    return outcome;
  }
  Result<wire::Header> reply = wire::ParseMessage(out.bytes(), replied->fds.size());
  if (!reply.ok()) {
    outcome.result = BusError::Failed("the reply is not a valid message: " + reply.error().message);
    return outcome;
  }
  wire::Reader r(out.bytes(), reply->body_offset, reply->endian, replied->fds);
  Value::List values = r.ReadAll(reply->signature);
  // An error reply becomes a BusError, with its first argument as text when that is a string and
  // empty text otherwise.
  if (reply->type == wire::MessageType::kError) {
    std::string text;
    if (!values.empty() && values[0].type() == 's') text = values[0].as_string();
    outcome.result = BusError{std::string(reply->error_name), std::move(text)};
  } else {
    outcome.result = std::move(values);
  }
  return outcome;
}

bus::Member ValueMember(std::string name, std::string in_signature, std::string out_signature,
                        std::function<Result<Value::List>(Value::List&& args)> handler) {
  // The lambda copies both signatures because the Member built below takes the originals by move.
  bus::Handler h = [in_signature, out_signature,
                    handler = std::move(handler)](bus::CallContext& ctx) -> Result<bus::Unit> {
    Result<Value::List> results = handler(ctx.in().ReadAll(in_signature));
    // An error from the handler is returned before anything is written to the body.
    if (!results.ok()) return results.error();
    // Results of another signature are not written, as their bytes could
    // still fit out_signature (an "o" where an "s" is declared). What is
    // written instead fits no signature but its own, so the dispatcher's
    // check of the body drops the reply: no body at all where out_signature
    // declares values, the results where it declares none.
    const bool fits = bus::SignatureOf(*results) == out_signature;
    if (fits || out_signature.empty()) {
      for (const Value& v : *results) ctx.out().Write(v);
    }
    return bus::Unit{};
  };
  return bus::Member{std::move(name), std::move(in_signature), std::move(out_signature),
                     std::move(h)};
}

WireAnswer AnswerWireMessage(const ObjectTable& table, std::span<const std::uint8_t> bytes) {
  WireAnswer answer;
  // No descriptors accompany the bytes, so the message is parsed as carrying none.
  Result<wire::Header> h = wire::ParseMessage(bytes, 0);
  if (!h.ok()) return answer;
  answer.parsed = true;
  // The fields record how far the message got: unparsable bytes set nothing, and a signal or a
  // reply sets only parsed.
  if (h->type != wire::MessageType::kMethodCall) return answer;
  answer.was_call = true;
  wire::Buffer out;
  Answer a = AnswerNow(table, *h, bytes, {}, out);
  if (auto* dropped = std::get_if<bus::Dropped>(&a)) answer.drop_line = std::move(dropped->line);
  if (std::holds_alternative<bus::Replied>(a)) {
    // Copied by pointer and length, since out ends with this function.
    answer.reply.emplace(reinterpret_cast<const char*>(out.data()), out.size());
  }
  return answer;
}

}  // namespace loopback
