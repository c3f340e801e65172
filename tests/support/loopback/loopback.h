// The dispatch path without a socket: calls given as values or as wire
// bytes, answered through exactly the code the event loop runs. For tests,
// tools and fuzzing; no libdbus and no gtest, so the fuzz targets link it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bus/dispatch/member.h"
#include "bus/dispatch/object_table.h"
#include "bus/result.h"
#include "bus/value.h"

namespace loopback {

/// A method call given as values.
struct Call {
  std::string path;
  std::string interface;  // empty: the call names none
  std::string member;
  bus::Value::List args;
  bool no_reply = false;
};

/// What the caller of one call sees.
struct Outcome {
  /// The reply's values, or the error reply's name and first string.
  bus::Result<bus::Value::List> result = bus::Value::List{};
  /// Non-empty: nothing was sent, and this is the reason reported.
  std::string drop_reason;
  /// No reply at all (a no-reply call that succeeded, or a dropped one).
  bool silent = false;
};

/// Builds call as a message (our writer), answers it, reads the reply back
/// (our reader). Deferred bodies are built at once.
Outcome DispatchValues(const bus::ObjectTable& table, const Call& call);

/// A member whose handler works on values: its arguments read as Values,
/// its results written from Values. Results whose signature is not
/// out_signature drop the reply.
bus::Member ValueMember(
    std::string name, std::string in_signature, std::string out_signature,
    std::function<bus::Result<bus::Value::List>(bus::Value::List&& args)> handler);

struct WireAnswer {
  bool parsed = false;               // the bytes formed one valid message
  bool was_call = false;             // ... and it was a method call
  std::optional<std::string> reply;  // the reply's wire bytes, when one is sent
  std::string drop_line;             // the report of a dropped reply
};

/// What the daemon sends in answer to one message arriving as bytes (with
/// no fds).
WireAnswer AnswerWireMessage(const bus::ObjectTable& table, std::span<const std::uint8_t> bytes);
inline WireAnswer AnswerWireMessage(const bus::ObjectTable& table, std::string_view bytes) {
  return AnswerWireMessage(
      table, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace loopback
