// How the daemon routes calls: interfaces and members per path, argument
// checks, the Peer interface everywhere, generated child-node documents on
// unregistered paths, no-reply calls, and many clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

// Sends calls with right and wrong paths, interfaces, members and arguments and checks which reply
// or error comes back. The routing tests share one daemon, so they avoid relying on item numbers.
// Calls marked as wanting no reply are checked by pipelining a normal call behind them and seeing
// which serial is answered first. The load test at the end has its own daemon and drives it from
// several threads, each with its own connection, then compares the stored items with the paths the
// threads were given.
class Dispatch : public SharedDaemonTest {};

// One row of an error table: the call to send and the exact error expected. The text in what names
// the row in a failure's trace.
struct ErrorCase {
  const char* what;
  MethodCall call;
  BusError want;
};

TEST_F(Dispatch, RejectsUnknownInterfacesMembersAndArguments) {
  const Value good_attributes = Attributes({{"k", "v"}});
  // The rows pin down which check speaks first. A named interface is looked up at the path before
  // the member, so ReadAlias on /x/y with the service interface gives UnknownInterface. With an
  // empty interface only the member name is left, so the same call gives UnknownMethod. Arguments
  // are checked once the member is found, by type and by count: ReadAlias with an int, with
  // nothing or with two strings all give InvalidArgs. Peer and Introspectable are known even on
  // unregistered paths, so a wrong member there gives UnknownMethod.
  const ErrorCase cases[] = {
      {"properties interface on the service object",
       ServiceCall("Get", {Value::String(kCollectionInterface), Value::String("Label")},
                   kPropertiesInterface),
       BusError::UnknownInterface(kPropertiesInterface)},
      {"collection interface on the collection object",
       CollectionCall("CreateItem", CreateItemArgs(ItemProperties(good_attributes)),
                      kCollectionInterface),
       BusError::UnknownInterface(kCollectionInterface)},
      {"service interface on the collection object",
       CollectionCall("ReadAlias", {Value::String("default")}, kServiceInterface),
       BusError::UnknownInterface(kServiceInterface)},
      {"unknown member of the service interface", ServiceCall("Frobnicate"),
       BusError::UnknownMethod("Frobnicate")},
      {"a member of another interface at the path",
       CollectionCall("Introspect", {}, kPropertiesInterface),
       BusError::UnknownMethod("Introspect")},
      {"Ping without an interface", ServiceCall("Ping", {}, ""), BusError::UnknownMethod("Ping")},
      {"unknown member without an interface", CollectionCall("Frobnicate", {}, ""),
       BusError::UnknownMethod("Frobnicate")},
      {"ReadAlias with an int", ServiceCall("ReadAlias", {Value::Int32(1)}),
       BusError::InvalidArgs()},
      {"ReadAlias with no args", ServiceCall("ReadAlias"), BusError::InvalidArgs()},
      {"ReadAlias with two strings",
       ServiceCall("ReadAlias", {Value::String("default"), Value::String("default")}),
       BusError::InvalidArgs()},
      {"ReadAlias with an int and no interface", ServiceCall("ReadAlias", {Value::Int32(1)}, ""),
       BusError::InvalidArgs()},
      {"CreateItem with a{ss} properties",
       CollectionCall("CreateItem", CreateItemArgs(good_attributes)), BusError::InvalidArgs()},
      {"Get with one string", CollectionCall("Get", {Value::String(kCollectionInterface)}),
       BusError::InvalidArgs()},
      {"Delete with an argument", CollectionCall("Delete", {Value::Bool(true)}),
       BusError::InvalidArgs()},
      {"Peer member that does not exist, registered path",
       Call(kServicePath, kPeerInterface, "Frobnicate"), BusError::UnknownMethod("Frobnicate")},
      {"Peer member that does not exist, unregistered path",
       Call("/x/y", kPeerInterface, "Frobnicate"), BusError::UnknownMethod("Frobnicate")},
      {"service member on an unregistered path",
       Call("/x/y", kServiceInterface, "ReadAlias", {Value::String("default")}),
       BusError::UnknownInterface(kServiceInterface)},
      {"other member without an interface on an unregistered path",
       Call("/x/y", "", "ReadAlias", {Value::String("default")}),
       BusError::UnknownMethod("ReadAlias")},
      {"other introspectable member on an unregistered path",
       Call("/x/y", kIntrospectableInterface, "Frobnicate"), BusError::UnknownMethod("Frobnicate")},
      {"Introspect with the properties interface on an unregistered path",
       Call("/org/freedesktop", kPropertiesInterface, "Introspect"),
       BusError::UnknownInterface(kPropertiesInterface)},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(client().Call(c.call)), c.want);
  }
}

// An empty string as the last argument asks for a call with no interface. The member name alone
// must then find the handler, on both the collection and the service object.
TEST_F(Dispatch, CallsWithoutInterfaceReachTheMemberByName) {
  CallResult label = client().Call(
      CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")}, ""));
  EXPECT_TRUE(RepliedWith(label, {Value::Variant(Value::String("default"))}));

  // Other tests may have created items in this shared daemon, so the reply's signature is checked
  // but not the item number in the path.
  CallResult created = client().Call(CollectionCall(
      "CreateItem", CreateItemArgs(ItemProperties(Attributes({{"via", "none"}}))), ""));
  ASSERT_TRUE(created.ok()) << ToText(created);
  EXPECT_EQ(client().last_reply_signature(), "oo");

  CallResult alias = client().Call(ServiceCall("ReadAlias", {Value::String("default")}, ""));
  EXPECT_TRUE(RepliedWith(alias, {Value::ObjectPath(kDefaultAliasPath)}));
}

TEST_F(Dispatch, PeerAnswersOnEveryPath) {
  // The list mixes registered objects with paths where nothing is registered, the root and an
  // ancestor of the service among them.
  for (const char* path : {kServicePath, kCollectionPath, "/x/y", "/", "/org/freedesktop"}) {
    SCOPED_TRACE(path);
    CallResult ping = client().Call(Call(path, kPeerInterface, "Ping"));
    ASSERT_TRUE(ping.ok()) << ToText(ping);
    EXPECT_TRUE(ping->empty());
    EXPECT_EQ(client().last_reply_signature(), "");

    // Only success and the signature are checked here; the next test compares the identity itself.
    CallResult id = client().Call(Call(path, kPeerInterface, "GetMachineId"));
    ASSERT_TRUE(id.ok()) << ToText(id);
    EXPECT_EQ(client().last_reply_signature(), "s");
  }
}

TEST_F(Dispatch, GetMachineIdMatchesTheMachineIdFile) {
  // Either file may be absent, and the two may differ, so each identity found is accepted.
  // Extraction with >> stops at whitespace, which drops the trailing newline, and it fails on a
  // missing or empty file, so nothing is added for those.
  std::set<std::string> ids;
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string id;
    if (in >> id) ids.insert(id);
  }
  // Without a machine-id file there is no identity to give: the answer is
  // the empty string.
  if (ids.empty()) ids.insert("");
  CallResult r = client().Call(Call(kServicePath, kPeerInterface, "GetMachineId"));
  ASSERT_TRUE(r.ok()) << ToText(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(ids.count((*r)[0].as_string()), 1u) << ToText((*r)[0]);
}

struct ChildNodesCase {
  const char* path;
  const char* document;
};

TEST_F(Dispatch, UnregisteredPathsIntrospectAsTheirChildNodes) {
  // An unregistered path lists the next segment of registered paths below it: /org/freedesktop
  // leads to secrets, so the document has that single node. Segments must match whole, and a path
  // with nothing below it gets an empty node instead of an error. The item path in the last row
  // gets the same empty node whether or not another test has created that item. The text is
  // compared exactly, tabs and newlines included.
  const ChildNodesCase cases[] = {
      {"/", "<node>\n\t<node name=\"org\"/>\n</node>"},
      {"/org", "<node>\n\t<node name=\"freedesktop\"/>\n</node>"},
      {"/org/freedesktop", "<node>\n\t<node name=\"secrets\"/>\n</node>"},
      {"/org/freedesktop/secrets/collection", "<node>\n\t<node name=\"default\"/>\n</node>"},
      {"/nothing/here", "<node>\n</node>"},
      {"/org/free", "<node>\n</node>"},                      // a prefix, not a segment
      {"/org/freedesktop/secrets/coll", "<node>\n</node>"},  // likewise
      {"/org/freedesktop/secrets/collection/default/1", "<node>\n</node>"},
  };
  for (const ChildNodesCase& c : cases) {
    // Introspect is tried with its interface named and with none, since both forms must be routed
    // to the same generated document.
    for (const char* interface : {kIntrospectableInterface, ""}) {
      SCOPED_TRACE(std::string(c.path) + " interface '" + interface + "'");
      CallResult r = client().Call(Call(c.path, interface, "Introspect"));
      EXPECT_TRUE(RepliedWith(r, {Value::String(c.document)}));
      EXPECT_EQ(client().last_reply_signature(), "s");
    }
  }
}

// Takes the call by value, so a row of a const table can be passed in and stays unchanged.
MethodCall NoReply(MethodCall call) {
  call.no_reply = true;
  return call;
}

TEST_F(Dispatch, NoReplyCallsGetNoMethodReply) {
  // Both calls are sent before any waiting, the quiet one first, so a reply to it would be
  // expected ahead of the normal one.
  const std::uint32_t quiet =
      client().Send(NoReply(ServiceCall("ReadAlias", {Value::String("default")})));
  // A serial of 0 means the call was not sent. Without this check, the missing reply below would
  // prove nothing.
  ASSERT_NE(quiet, 0u);
  const std::uint32_t normal = client().Send(ServiceCall("ReadAlias", {Value::String("default")}));
  ASSERT_NE(normal, 0u);

  // WaitAny reports the serial that was answered first, and the reply itself is still there for
  // the Wait that follows. Had the quiet call been answered in order, its serial would be returned
  // here.
  EXPECT_EQ(client().WaitAny(), normal);
  CallResult r = client().Wait(normal);
  EXPECT_TRUE(RepliedWith(r, {Value::ObjectPath(kDefaultAliasPath)}));
  // Anything sent for the quiet call has arrived by now unless the daemon
  // answers out of order; a short grace covers that too.
  EXPECT_EQ(ErrorOf(client().Wait(quiet, 500)).name, "org.freedesktop.DBus.Error.Timeout");
}

TEST_F(Dispatch, NoReplyCallsStillGetErrorReplies) {
  // Each row fails at a different stage: inside the operation, at the argument check and at the
  // member lookup. All three must produce an error despite the no-reply flag.
  const ErrorCase cases[] = {
      {"operation error", ServiceCall("ReadAlias", {Value::String("unbound")}),
       BusError::NoSuchObject()},
      {"wrong arguments", ServiceCall("ReadAlias", {Value::Int32(1)}), BusError::InvalidArgs()},
      {"unknown member", ServiceCall("Frobnicate"), BusError::UnknownMethod("Frobnicate")},
  };
  // What the caller can observe depends on the bus in between, so the expectation is chosen by bus
  // kind.
  const bool broker = daemon().bus->kind() == BusKind::kDbusBroker;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t serial = client().Send(NoReply(c.call));
    ASSERT_NE(serial, 0u);
    if (!broker) {
      EXPECT_EQ(ErrorOf(client().Wait(serial)), c.want);
      continue;
    }
    // dbus-broker drops a reply to a call that asked for none, error or
    // not: the caller sees nothing, and the daemon answers on.
    const std::uint32_t normal =
        client().Send(ServiceCall("ReadAlias", {Value::String("default")}));
    ASSERT_NE(normal, 0u);
    // The normal call was sent after the failing one, so its serial coming first shows that the
    // error was not delivered ahead of it. Its correct answer also shows that the daemon went on
    // serving after the error.
    EXPECT_EQ(client().WaitAny(), normal);
    EXPECT_TRUE(RepliedWith(client().Wait(normal), {Value::ObjectPath(kDefaultAliasPath)}));
    EXPECT_EQ(ErrorOf(client().Wait(serial, 500)).name, "org.freedesktop.DBus.Error.Timeout");
  }
}

// Needs a daemon of its own: it counts every item the daemon holds.
class DispatchLoad : public FreshDaemonTest {};

// Eight clients send 500 calls each, so 4000 items must exist at the end, each with a path of its
// own.
TEST_F(DispatchLoad, OverlappingPipelinedCallsFromManyClientsAllLand) {
  constexpr int kClients = 8;
  constexpr int kCallsEach = 500;
  struct ClientResults {
    std::vector<std::string> paths;
    std::vector<std::string> failures;
  };
  // The vector gets its full size before any thread starts and is never resized. Each thread
  // writes only to its own element, so no lock is needed, and the main thread reads the results
  // only after the joins.
  std::vector<ClientResults> results(kClients);
  std::vector<std::thread> threads;
  const std::string address = daemon().bus->address();
  for (int t = 0; t < kClients; ++t) {
    // The index is captured by value because the loop goes on changing t. Everything else is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      ClientResults& out = results[t];
      auto c = ConnectClient(address);
      if (c == nullptr) {
        // Problems are recorded as text and checked after the joins, where the trace can name the
        // client they belong to.
        out.failures.push_back("connect");
        return;
      }
      std::vector<std::uint32_t> serials;
      // All 500 calls go out before the first wait, so many are outstanding on each connection
      // while the other clients do the same. Waiting inside this loop would reduce the test to one
      // call at a time per client.
      for (int i = 0; i < kCallsEach; ++i) {
        Value attrs = Attributes({{"client", std::to_string(t)}, {"n", std::to_string(i)}});
        serials.push_back(
            c->Send(CollectionCall("CreateItem", CreateItemArgs(ItemProperties(attrs)))));
      }
      for (std::uint32_t serial : serials) {
        CallResult r = c->Wait(serial);
        if (r.ok() && r->size() == 2) {
          out.paths.push_back((*r)[0].as_string());
        } else {
          out.failures.push_back(ToText(r));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> created;
  for (int t = 0; t < kClients; ++t) {
    SCOPED_TRACE("client " + std::to_string(t));
    EXPECT_EQ(results[t].failures, std::vector<std::string>{});
    EXPECT_EQ(results[t].paths.size(), static_cast<std::size_t>(kCallsEach));
    created.insert(results[t].paths.begin(), results[t].paths.end());
  }
  // A path handed out twice, to the same client or to two, collapses in the set and brings its
  // size below 4000.
  EXPECT_EQ(created.size(), static_cast<std::size_t>(kClients * kCallsEach)) << "paths repeat";

  CallResult all = client().Call(CollectionCall("SearchItems", {Attributes({})}));
  ASSERT_TRUE(all.ok()) << ToText(all);
  std::vector<std::string> found = Strings((*all)[0]);
  // The size is compared before the set is built, because the set comparison below would hide an
  // item listed twice.
  EXPECT_EQ(found.size(), created.size());
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), created);

  CallResult service_all = client().Call(ServiceCall("SearchItems", {Attributes({})}));
  ASSERT_TRUE(service_all.ok()) << ToText(service_all);
  // Index 0 is the service's list of unlocked items, which must hold all of them.
  EXPECT_EQ(Strings((*service_all)[0]).size(), created.size());

  // Each item carries a client pair and an n pair, so querying client=3 alone must return exactly
  // the 500 items of that thread and none of another's.
  CallResult one_client =
      client().Call(CollectionCall("SearchItems", {Attributes({{"client", "3"}})}));
  ASSERT_TRUE(one_client.ok()) << ToText(one_client);
  std::vector<std::string> of_three = Strings((*one_client)[0]);
  std::vector<std::string> want = results[3].paths;
  // Both lists are sorted because only membership matters here. Sorting vectors instead of
  // building sets means a repeated path still shows up as a difference.
  std::sort(of_three.begin(), of_three.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(of_three, want);

  EXPECT_TRUE(daemon().process->Running());
}

}  // namespace
}  // namespace testing_support
