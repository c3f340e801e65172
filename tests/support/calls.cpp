/*
 * Builds method calls for tests and turns their replies into things gtest can compare and print.
 * ServiceCall and CollectionCall only choose a path and hand on to Call, which fixes the
 * destination to kBusName. Nothing is sent here: the caller passes the finished call to a client
 * and brings the result back to ErrorOf or RepliedWith.
 */
#include "tests/support/calls.h"

#include <utility>

namespace testing_support {

MethodCall Call(std::string path, std::string interface, std::string member, Value::List args) {
  return MethodCall{kBusName, std::move(path), std::move(interface), std::move(member),
                    std::move(args)};
}

MethodCall ServiceCall(std::string member, Value::List args, std::string interface) {
  return Call(kServicePath, std::move(interface), std::move(member), std::move(args));
}

MethodCall CollectionCall(std::string member, Value::List args, std::string interface) {
  return Call(kCollectionPath, std::move(interface), std::move(member), std::move(args));
}

MethodCall BusDaemonCall(std::string member, Value::List args) {
  // Built directly, as Call would address it to kBusName instead of the bus daemon.
  return MethodCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    std::move(member), std::move(args)};
}

MethodCall NoReply(MethodCall call) {
  call.no_reply = true;
  return call;
}

BusError ErrorOf(const CallResult& reply) {
  if (reply.ok()) return {"(no error)", ToText(reply)};
  return reply.error();
}

::testing::AssertionResult RepliedWith(const CallResult& reply, const Value::List& want) {
  if (reply.ok() && *reply == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got  " << ToText(reply) << "\nwant " << ToText(CallResult(want));
}

}  // namespace testing_support
