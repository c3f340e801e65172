/*
 * Opens registered private connections and builds method-call messages. Both functions put the raw
 * libdbus object into its owning pointer at once, so every later early return releases it.
 */
#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/marshal.h"

namespace libdbus {

using bus::BusError;
using bus::Result;

Result<ConnectionPtr> OpenBus(const std::string& address) {
  // Sets up libdbus's locking before the first connection exists; repeated calls do no harm.
  dbus_threads_init_default();
  ScopedError error;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
  if (raw == nullptr) return BusError::Failed(error.message());
  ConnectionPtr conn(raw);
  // dbus_bus_get* would switch this on; a test must outlive the bus it kills.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  // When Hello fails, conn closes and releases the connection on the way out.
  if (!dbus_bus_register(raw, error.get())) return BusError::Failed(error.message());
  return conn;
}

MessagePtr NewMethodCall(const MethodCall& call) {
  // Path and member are required, so an empty one fails; an empty interface or destination skips
  // its check and is passed on as null.
  if (!dbus_validate_path(call.path.c_str(), nullptr) ||
      !dbus_validate_member(call.member.c_str(), nullptr) ||
      (!call.interface.empty() && !dbus_validate_interface(call.interface.c_str(), nullptr)) ||
      (!call.destination.empty() && !dbus_validate_bus_name(call.destination.c_str(), nullptr))) {
    return nullptr;
  }
  MessagePtr msg(dbus_message_new_method_call(
      call.destination.empty() ? nullptr : call.destination.c_str(), call.path.c_str(),
      call.interface.empty() ? nullptr : call.interface.c_str(), call.member.c_str()));
  if (!msg || !AppendArgs(msg.get(), call.args, true).ok()) return nullptr;
  dbus_message_set_no_reply(msg.get(), call.no_reply);
  return msg;
}

}  // namespace libdbus
