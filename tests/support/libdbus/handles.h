// RAII for libdbus objects, for the test-side client.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "bus/result.h"
#include "tests/support/libdbus/client.h"

namespace libdbus {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

/// A private connection must be closed before its last unref.
struct ConnectionCloseUnref {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloseUnref>;

struct DbusFree {
  void operator()(void* p) const { dbus_free(p); }
};
using DbusString = std::unique_ptr<char, DbusFree>;

/// A DBusError that is always freed.
class ScopedError {
 public:
  ScopedError() { dbus_error_init(&error_); }
  ~ScopedError() { dbus_error_free(&error_); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;

  DBusError* get() { return &error_; }
  bool is_set() const { return dbus_error_is_set(&error_); }
  std::string name() const { return error_.name ? error_.name : ""; }
  std::string message() const { return error_.message ? error_.message : ""; }

 private:
  DBusError error_;
};

/// Opens a private connection to the bus at address (a ";"-separated list,
/// tried in order) and says Hello. libdbus's exit-on-disconnect stays off:
/// losing the bus never ends the process.
bus::Result<ConnectionPtr> OpenBus(const std::string& address);

/// A method-call message for call with its arguments appended, or null when
/// a header field or an argument is invalid (libdbus would abort on it).
MessagePtr NewMethodCall(const MethodCall& call);

}  // namespace libdbus
