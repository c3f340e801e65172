/*
 * Builds method calls as plain values, sending nothing, and turns replies into something a test
 * can compare or print. Calls to the daemon all go through Call, which fills in the bus name;
 * BigCreateItem gets there by way of CollectionCall. BusDaemonCall bypasses it, because its
 * destination is the bus itself.
 */
#include "tests/support/calls.h"

#include <utility>

namespace testing_support {

MethodCall Call(std::string path, std::string interface, std::string member, Value::List args) {
  // The initializer stops before no_reply, which keeps its default of false.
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
  return MethodCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    std::move(member), std::move(args)};
}

// Takes the call by value, so an lvalue passed in keeps its own flag.
MethodCall NoReply(MethodCall call) {
  call.no_reply = true;
  return call;
}

MethodCall BigCreateItem(Pairs tag, std::size_t attributes, std::size_t secret_bytes,
                         bool replace) {
  Pairs pairs = std::move(tag);
  pairs.reserve(attributes);
  // Numbering starts at the tag's size: a tag of 2 pairs with attributes 5 gains a2, a3 and a4,
  // while a tag already that long is sent whole.
  for (std::size_t i = pairs.size(); i < attributes; ++i) {
    pairs.emplace_back("a" + std::to_string(i), "v");
  }
  return CollectionCall("CreateItem",
                        {ItemProperties(Attributes(pairs)),
                         Value::Struct({Value::ObjectPath("/"), Value::ByteArray({}),
                                        Value::ByteArray(Value::Bytes(secret_bytes, 0x5a)),
                                        Value::String("application/octet-stream")}),
                         Value::Bool(replace)});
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
