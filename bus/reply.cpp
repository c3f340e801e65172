/*
 * Translates between libdbus messages and the call and outcome types used for dispatch. ReadCall
 * splits an incoming message into a Call to run and a ReplyTo that outlives it; BuildReply later
 * joins the ReplyTo with the Outcome. NewMethodCall covers the outgoing direction.
 */
#include "bus/reply.h"

#include "bus/marshal.h"

namespace bus {

void ReadCall(DBusMessage* msg, Call& call, ReplyTo& to) {
  // libdbus gives null for an absent header field, which std::string cannot be built from; it
  // becomes empty here.
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  to.sender = text(dbus_message_get_sender(msg));
  to.serial = dbus_message_get_serial(msg);
  to.no_reply = dbus_message_get_no_reply(msg);
  to.path = text(dbus_message_get_path(msg));
  to.member = text(dbus_message_get_member(msg));
  call.path = to.path;
  call.interface = text(dbus_message_get_interface(msg));
  call.member = to.member;
  call.args = ReadArgs(msg);
}

BuiltReply BuildReply(const ReplyTo& to, const Outcome& out, bool can_send_fds) {
  auto drop = [&](const std::string& why) {
    return BuiltReply{nullptr, "dbus: dropping invalid reply to " + out.interface + "." +
                                   to.member + " on obj " + to.path + ": " + why + "\n"};
  };
  // Tested before no_reply, so an invalid result is reported even when the caller wants no answer.
  if (!out.drop_reason.empty()) return drop(out.drop_reason);
  MessagePtr reply;
  std::string why;
  if (out.result.ok()) {
    if (to.no_reply) return {};
    reply.reset(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
    if (!reply) return drop("out of memory");
    why = AppendArgs(reply.get(), *out.result, can_send_fds);
  } else {
    const BusError& e = out.result.error();
    // Checked first because libdbus treats a malformed name as a programming error, not as a
    // failure to report.
    if (!dbus_validate_error_name(e.name.c_str(), nullptr)) return drop("invalid error name");
    reply.reset(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
    if (!reply || !dbus_message_set_error_name(reply.get(), e.name.c_str())) {
      return drop("out of memory");
    }
    why = AppendArgs(reply.get(), Value::List{Value::String(e.message)}, can_send_fds);
  }
  if (!why.empty()) return drop(why);
  dbus_message_set_no_reply(reply.get(), TRUE);
  // A call without a sender, as on a direct connection, gets a reply with no destination.
  if (!dbus_message_set_reply_serial(reply.get(), to.serial) ||
      (!to.sender.empty() && !dbus_message_set_destination(reply.get(), to.sender.c_str()))) {
    return drop("out of memory");
  }
  return {std::move(reply), {}};
}

MessagePtr NewMethodCall(const MethodCall& call) {
  // Path and member are required; an empty interface or destination skips validation and is passed
  // as null below.
  if (!dbus_validate_path(call.path.c_str(), nullptr) ||
      !dbus_validate_member(call.member.c_str(), nullptr) ||
      (!call.interface.empty() && !dbus_validate_interface(call.interface.c_str(), nullptr)) ||
      (!call.destination.empty() && !dbus_validate_bus_name(call.destination.c_str(), nullptr))) {
    return nullptr;
  }
  MessagePtr msg(dbus_message_new_method_call(
      call.destination.empty() ? nullptr : call.destination.c_str(), call.path.c_str(),
      call.interface.empty() ? nullptr : call.interface.c_str(), call.member.c_str()));
  if (!msg || !AppendArgs(msg.get(), call.args, true).empty()) return nullptr;
  dbus_message_set_no_reply(msg.get(), call.no_reply);
  return msg;
}

}  // namespace bus
