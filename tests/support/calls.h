// Calls to the daemon and to the bus, as the libdbus test client sends them,
// and what their replies say: the error they carry, or whether they hold
// exactly the values a test expects.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "bus/bus_error.h"
#include "bus/result.h"
#include "bus/value.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace testing_support {

using bus::BusError;
using libdbus::MethodCall;
using CallResult = bus::Result<Value::List>;

/// A call to the daemon; an empty interface names none.
MethodCall Call(std::string path, std::string interface, std::string member, Value::List args = {});

/// A call to the service object; the interface defaults to the service's.
MethodCall ServiceCall(std::string member, Value::List args = {},
                       std::string interface = kServiceInterface);

/// A call to the default collection, which answers on the properties interface.
MethodCall CollectionCall(std::string member, Value::List args = {},
                          std::string interface = kPropertiesInterface);

/// A call to the bus daemon itself.
MethodCall BusDaemonCall(std::string member, Value::List args);

/// The same call, flagged as expecting no reply.
MethodCall NoReply(MethodCall call);

/// A CreateItem on the default collection with the pairs of tag, then
/// "a<i>": "v" up to `attributes` pairs in all, and a secret of
/// secret_bytes: the large calls of the load tests.
MethodCall BigCreateItem(Pairs tag, std::size_t attributes, std::size_t secret_bytes,
                         bool replace = false);

/// The error of a reply; a reply that succeeded gives a marker that no
/// expected error equals, carrying its values for the failure message.
BusError ErrorOf(const CallResult& reply);

/// Success when the reply succeeded with exactly `want` (compared as
/// values, not as text); else both, printed.
::testing::AssertionResult RepliedWith(const CallResult& reply, const Value::List& want);

}  // namespace testing_support
