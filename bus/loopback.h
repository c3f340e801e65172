// The wire format without a bus: messages built and read in memory. For
// tests of the value conversion and for fuzzing the dispatch path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bus/client.h"
#include "bus/object_table.h"
#include "bus/result.h"
#include "bus/value.h"

namespace bus {

/// Appends values to a message, marshals it to bytes, demarshals those and
/// reads the values back. Fails with the reason when values cannot form a
/// valid message.
Result<Value::List> RoundTrip(const Value::List& values);

/// The wire bytes of call as a method call with the given serial and sender.
Result<std::string> MarshalMethodCall(const MethodCall& call, std::uint32_t serial,
                                      const std::string& sender = ":1.1");

struct WireAnswer {
  bool parsed = false;               // bytes formed a valid message
  bool was_call = false;             // ... and it was a method call
  std::optional<std::string> reply;  // the reply's wire bytes, when one is sent
  std::string drop_line;             // the report of a dropped reply
};

/// What the daemon sends in answer to one message arriving as bytes.
WireAnswer AnswerWireMessage(const ObjectTable& table, std::string_view bytes);

/// Whether bytes demarshal to a valid message.
bool IsValidMessage(std::string_view bytes);

/// Reads a reply's wire bytes: its values, or the error it carries.
Result<Value::List> ReadReplyBytes(std::string_view bytes);

}  // namespace bus
