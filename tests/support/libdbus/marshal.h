// Conversion between Values and libdbus message bodies.
#pragma once

#include <dbus/dbus.h>

#include "bus/result.h"
#include "bus/value.h"

namespace libdbus {

/// Reads every argument of msg. libdbus has validated the message already.
bus::Value::List ReadArgs(DBusMessage* msg);

/// Appends values to msg. Every text, object path and signature is checked
/// first, since libdbus aborts the process on an invalid one. Fails with why
/// the message would be invalid (msg is then half-built and must be
/// discarded). allow_fds says whether the transport carries unix fds.
bus::Result<bus::Unit> AppendArgs(DBusMessage* msg, const bus::Value::List& values, bool allow_fds);

/// What a reply says: its values, or, for an error reply, its name and its
/// first argument when that is a string.
bus::Result<bus::Value::List> ReplyValues(DBusMessage* reply);

}  // namespace libdbus
