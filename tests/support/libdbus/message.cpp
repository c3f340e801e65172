/*
 * Passes messages through libdbus's own marshaller and demarshaller without any connection. Values
 * go in through AppendArgs and come back through ReadArgs or ReplyValues, with plain bytes in
 * between. As no connection is there to assign a serial or a bus to add a sender, the code sets
 * these itself before marshalling.
 */
#include "tests/support/libdbus/message.h"

#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/marshal.h"

namespace libdbus {

using bus::BusError;
using bus::Result;
using bus::Unit;
using bus::Value;

namespace {

MessagePtr Demarshal(std::string_view bytes) {
  ScopedError error;
  // Bytes that libdbus rejects give null; its reason is dropped with the error, so callers can
  // tell only valid from invalid.
  return MessagePtr(
      dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), error.get()));
}

std::optional<std::string> Marshal(DBusMessage* msg) {
  char* data = nullptr;
  int len = 0;
  if (!dbus_message_marshal(msg, &data, &len)) return std::nullopt;
  DbusString owned(data);
  // The length is passed explicitly because wire bytes contain NULs. The string is a copy, as the
  // libdbus buffer is freed on return.
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<Value::List> RoundTrip(const Value::List& values) {
  // A method call needs only a path and a member, so destination and interface stay null.
  MessagePtr msg(dbus_message_new_method_call(nullptr, "/", nullptr, "RoundTrip"));
  if (!msg) return BusError::Failed("out of memory");
  Result<Unit> appended = AppendArgs(msg.get(), values, true);
  if (!appended) return appended.error();
  dbus_message_set_serial(msg.get(), 1);  // serial 0 is not a valid message
  // Marshalled bytes cannot carry unix fds; read such a message back as
  // built (libdbus hands out a duplicate of each fd).
  if (dbus_message_contains_unix_fds(msg.get())) return ReadArgs(msg.get());
  std::optional<std::string> bytes = Marshal(msg.get());
  if (!bytes) return BusError::Failed("marshal failed");
  MessagePtr back = Demarshal(*bytes);
  if (!back) return BusError::Failed("demarshal failed");
  return ReadArgs(back.get());
}

Result<std::string> MarshalMethodCall(const MethodCall& call, std::uint32_t serial,
                                      const std::string& sender) {
  MessagePtr msg = NewMethodCall(call);
  if (!msg) return BusError::Failed("invalid call");
  dbus_message_set_serial(msg.get(), serial);
  if (!sender.empty()) dbus_message_set_sender(msg.get(), sender.c_str());
  std::optional<std::string> bytes = Marshal(msg.get());
  if (!bytes) return BusError::Failed("marshal failed");
  return *bytes;
}

bool IsValidMessage(std::string_view bytes) { return Demarshal(bytes) != nullptr; }

Result<Value::List> ReadReplyBytes(std::string_view bytes) {
  MessagePtr msg = Demarshal(bytes);
  if (!msg) return BusError::Failed("not a valid message");
  return ReplyValues(msg.get());
}

}  // namespace libdbus
