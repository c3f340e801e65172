// libdbus as an independent implementation of the wire format: messages
// built and read by libdbus in memory, to check our own reader and writer
// against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bus/result.h"
#include "bus/value.h"
#include "tests/support/libdbus/client.h"

namespace libdbus {

/// Appends values to a message, marshals it to bytes, demarshals those and
/// reads the values back. Fails with the reason when values cannot form a
/// valid message.
bus::Result<bus::Value::List> RoundTrip(const bus::Value::List& values);

/// The wire bytes of call as a method call with the given serial and sender.
bus::Result<std::string> MarshalMethodCall(const MethodCall& call, std::uint32_t serial,
                                           const std::string& sender = ":1.1");

/// Whether bytes demarshal to a valid message.
bool IsValidMessage(std::string_view bytes);

/// Reads a reply's wire bytes: its values, or the error it carries.
bus::Result<bus::Value::List> ReadReplyBytes(std::string_view bytes);

}  // namespace libdbus
