// Turning the outcome of a call into the reply message. Internal to bus/.
#pragma once

#include <dbus/dbus.h>

#include <string>

#include "bus/client.h"
#include "bus/handles.h"
#include "bus/object_table.h"

namespace bus {

/// Where the reply to one call goes, and what the drop report names.
struct ReplyTo {
  std::string sender;
  dbus_uint32_t serial = 0;
  bool no_reply = false;
  std::string path;
  std::string member;
};

/// The header fields of an incoming method call, and the call itself.
/// Throws only std::bad_alloc.
void ReadCall(DBusMessage* msg, Call& call, ReplyTo& to);

struct BuiltReply {
  MessagePtr message;     // null: nothing to send
  std::string drop_line;  // non-empty: the report for standard error
};

/// The method reply or error reply for out, validated before anything is
/// appended. No method reply for a call flagged no-reply; error replies are
/// built all the same.
BuiltReply BuildReply(const ReplyTo& to, const Outcome& out, bool can_send_fds);

/// A method-call message for call with its arguments appended, or null when
/// a header field or an argument is invalid (libdbus would abort on it).
MessagePtr NewMethodCall(const MethodCall& call);

}  // namespace bus
