// Calls that are wrong or extreme: every member with argument lists it does
// not take, empty and huge containers, values nested as deep as the bus
// allows, long strings and paths. Each gets its own reply or a clear error,
// the daemon keeps serving after each, and memory follows what is stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "bus/wire/limits.h"

#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/raw/raw_client.h"
#include "tests/support/too_long_message.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kTableAlias[] = "bad-input-alias";

// The daemon still runs and answers a plain call.
void ExpectStillServing(RunningDaemon& d) {
  EXPECT_TRUE(d.process->Running()) << "the daemon ended; stderr:\n" << d.process->StderrText();
  if (d.process->Running()) {
    EXPECT_TRUE(DaemonAnswers(*d.client)) << "the daemon no longer answers";
  }
}

class BadInput : public SharedDaemonTest {};

// A member and an argument list it accepts.
struct MemberCase {
  const char* path;
  const char* interface;
  const char* member;
  Value::List good;
};

std::vector<MemberCase> EveryMember() {
  const Value secret = SecretArgument("s");
  return {
      {kServicePath, kServiceInterface, "CreateCollection", {Properties({}), Value::String("c")}},
      {kServicePath,
       kServiceInterface,
       "GetSecrets",
       {Value::ObjectPathArray({}), Value::ObjectPath(kSessionPath)}},
      {kServicePath, kServiceInterface, "Lock", {Value::ObjectPathArray({})}},
      {kServicePath,
       kServiceInterface,
       "OpenSession",
       {Value::String("PLAIN"), Value::Variant(Value::String(""))}},
      {kServicePath, kServiceInterface, "ReadAlias", {Value::String("default")}},
      {kServicePath, kServiceInterface, "SearchItems", {Attributes({})}},
      {kServicePath,
       kServiceInterface,
       "SetAlias",
       {Value::String(kTableAlias), Value::ObjectPath(kCollectionPath)}},
      {kServicePath, kServiceInterface, "Unlock", {Value::ObjectPathArray({})}},
      {kServicePath, kIntrospectableInterface, "Introspect", {}},
      {kServicePath, kPeerInterface, "Ping", {}},
      {kServicePath, kPeerInterface, "GetMachineId", {}},
      {kCollectionPath,
       kPropertiesInterface,
       "Get",
       {Value::String(kCollectionInterface), Value::String("Label")}},
      {kCollectionPath, kPropertiesInterface, "GetAll", {Value::String(kCollectionInterface)}},
      {kCollectionPath,
       kPropertiesInterface,
       "Set",
       {Value::String(kCollectionInterface), Value::String("Label"),
        Value::Variant(Value::String("default"))}},
      {kCollectionPath,
       kPropertiesInterface,
       "CreateItem",
       {ItemProperties(Attributes({{"bad-input", "good call"}})), secret, Value::Bool(false)}},
      {kCollectionPath, kPropertiesInterface, "SearchItems", {Attributes({})}},
      {kCollectionPath, kPropertiesInterface, "Delete", {}},
      {kCollectionPath, kIntrospectableInterface, "Introspect", {}},
      {"/org/freedesktop", kIntrospectableInterface, "Introspect", {}},  // generated
  };
}

// A value close to v in type but of another signature.
Value NearMiss(const Value& v) {
  const std::string& sig = v.signature();
  if (sig == "s") return Value::ObjectPath("/s");
  if (sig == "o") return Value::String("/");
  if (sig == "b") return Value::Uint32(0);
  if (sig == "v") return v.inner();
  if (sig == "a{ss}") return Properties({{"k", Value::String("v")}});
  if (sig == "a{sv}") return Attributes({{"k", "v"}});
  if (sig == "ao") return Value::StringArray({});
  if (sig == "(oayays)") {
    return Value::Struct({Value::ObjectPath("/"), Value::ByteArray({}), Value::ByteArray({})});
  }
  return Value::Int32(0);
}

struct WrongArgs {
  std::string what;
  Value::List args;
};

// Argument lists the member does not take: none, one short, one extra, and
// each argument in turn of a near type.
std::vector<WrongArgs> WrongArgsFor(const Value::List& good) {
  std::vector<WrongArgs> out;
  if (!good.empty()) {
    out.push_back({"no arguments", {}});
    if (good.size() > 1) out.push_back({"last argument missing", {good.begin(), good.end() - 1}});
  }
  Value::List extra = good;
  extra.push_back(Value::Int32(1));
  out.push_back({"an extra int32", extra});
  Value::List extra_string = good;
  extra_string.push_back(Value::String("x"));
  out.push_back({"an extra string", extra_string});
  for (std::size_t i = 0; i < good.size(); ++i) {
    Value::List changed = good;
    changed[i] = NearMiss(good[i]);
    out.push_back({"argument " + std::to_string(i) + " as " + changed[i].signature(), changed});
  }
  if (!good.empty()) out.push_back({"all arguments reversed", {good.rbegin(), good.rend()}});
  return out;
}

TEST_F(BadInput, EveryMemberRejectsArgumentListsItDoesNotTake) {
  for (const MemberCase& m : EveryMember()) {
    SCOPED_TRACE(std::string(m.path) + " " + m.interface + "." + m.member);
    // The table's own good call is accepted, so each wrong one differs from
    // an accepted call only in its arguments.
    CallResult accepted = client().Call(Call(m.path, m.interface, m.member, m.good));
    EXPECT_TRUE(accepted.ok()) << ToText(accepted);
    for (const WrongArgs& w : WrongArgsFor(m.good)) {
      if (SignatureOf(w.args) == SignatureOf(m.good)) continue;  // e.g. reversing "ss"
      for (const char* interface : {m.interface, ""}) {
        // Peer members answer only when the call names their interface.
        if (*interface == '\0' && std::string(m.interface) == kPeerInterface) continue;
        SCOPED_TRACE(w.what + (*interface ? "" : ", no interface named"));
        CallResult r = client().Call(Call(m.path, interface, m.member, w.args));
        EXPECT_EQ(ErrorOf(r), BusError::InvalidArgs());
      }
    }
    ExpectStillServing(daemon());
  }
}

Value NestedVariants(int depth, Value inner = Value::String("x")) {
  for (int i = 0; i < depth; ++i) inner = Value::Variant(std::move(inner));
  return inner;
}

// `pairs` times a variant holding an array of variants, around a variant.
Value VariantArrayPairs(int pairs) {
  Value v = Value::Variant(Value::String("x"));
  for (int i = 0; i < pairs; ++i) v = Value::Variant(Value::Array("v", {v}));
  return v;
}

Value NestedArrays(int depth) {
  Value v = Value::String("x");
  for (int i = 0; i < depth; ++i) v = Value::Array(v.signature(), {v});
  return v;
}

Value NestedStructs(int depth) {
  Value v = Value::String("x");
  for (int i = 0; i < depth; ++i) v = Value::Struct({v});
  return v;
}

struct NestingCase {
  const char* what;
  Value input;  // OpenSession's variant argument
  // False past the limit of 64 nested containers: the call cannot reach the
  // daemon (the client refuses to build it; the bus drops a sender that
  // sends one anyway).
  bool bus_carries;
  // dbus-broker drops a sender of 64 nested variants, which dbus-daemon
  // carries.
  bool broker_carries = bus_carries;
};

TEST_F(BadInput, OpenSessionEchoesValuesNestedAsDeepAsTheBusCarries) {
  const NestingCase cases[] = {
      {"one variant", NestedVariants(1), true},
      {"32 variants", NestedVariants(32), true},
      {"63 variants", NestedVariants(63), true},
      {"64 variants", NestedVariants(64), true, false},
      {"65 variants", NestedVariants(65), false},
      {"32 arrays in a variant", Value::Variant(NestedArrays(32)), true},
      {"32 structs in a variant", Value::Variant(NestedStructs(32)), true},
      {"31 variant-array pairs, 64 deep", VariantArrayPairs(31), true},
      {"32 variant-array pairs, 66 deep", VariantArrayPairs(32), false},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A client of its own: the bus may drop it.
    auto caller = ConnectClient(daemon().bus->address());
    ASSERT_NE(caller, nullptr);
    const std::uint32_t serial =
        caller->Send(ServiceCall("OpenSession", {Value::String("PLAIN"), c.input}));
    if (daemon().bus->kind() == BusKind::kDbusBroker ? c.broker_carries : c.bus_carries) {
      ASSERT_NE(serial, 0u) << "the client cannot build the call";
      CallResult r = caller->Wait(serial);
      ASSERT_TRUE(r.ok()) << ErrorOf(r).name << " " << ErrorOf(r).message;
      EXPECT_EQ(caller->last_reply_signature(), "vo");
      EXPECT_TRUE(*r == (Value::List{c.input, Value::ObjectPath(kSessionPath)}))
          << "the echo differs";
    } else if (serial != 0) {
      CallResult r = caller->Wait(serial, 5000);
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(caller->Connected()) << "the bus carried a message past its depth limit";
    }
    ExpectStillServing(daemon());
  }
}

TEST_F(BadInput, SetRejectsADeeplyNestedLabelAndKeepsTheOldOne) {
  // A client of its own: dbus-broker drops a sender of 64 nested variants,
  // and the call never reaches the daemon.
  auto caller = ConnectClient(daemon().bus->address());
  ASSERT_NE(caller, nullptr);
  CallResult r = caller->Call(CollectionCall(
      "Set", {Value::String(kCollectionInterface), Value::String("Label"), NestedVariants(64)}));
  if (daemon().bus->kind() == BusKind::kDbusBroker) {
    EXPECT_FALSE(caller->Connected()) << "dbus-broker carried the call";
  } else {
    EXPECT_EQ(ErrorOf(r), BusError::Failed("invalid type"));
  }
  CallResult label = client().Call(
      CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")}));
  EXPECT_TRUE(RepliedWith(label, {Value::Variant(Value::String("default"))}));
  ExpectStillServing(daemon());
}

TEST_F(BadInput, EmptyStringsAndContainersAreOrdinaryValues) {
  // An item with no attributes, no label and an empty secret.
  CallResult bare = client().Call(CollectionCall(
      "CreateItem", {Properties({{"org.freedesktop.Secret.Item.Attributes", Attributes({})},
                                 {"org.freedesktop.Secret.Item.Label", Value::String("")}}),
                     Value::Struct({Value::ObjectPath("/"), Value::ByteArray({}),
                                    Value::ByteArray({}), Value::String("")}),
                     Value::Bool(false)}));
  ASSERT_TRUE(bare.ok()) << ToText(bare);
  const std::vector<std::string> all = SearchCollection(client(), Attributes({}));
  EXPECT_EQ(std::count(all.begin(), all.end(), (*bare)[0].as_string()), 1);

  // An empty key and value are a pair like any other.
  CallResult empty_pair = client().Call(
      CollectionCall("CreateItem", CreateItemArgs(ItemProperties(Attributes({{"", ""}})))));
  ASSERT_TRUE(empty_pair.ok()) << ToText(empty_pair);
  EXPECT_EQ(SearchCollection(client(), Attributes({{"", ""}})),
            std::vector<std::string>{(*empty_pair)[0].as_string()});

  // The empty name is an alias name like any other.
  EXPECT_EQ(ErrorOf(client().Call(ServiceCall("ReadAlias", {Value::String("")}))),
            BusError::NoSuchObject());
  CallResult set = client().Call(
      ServiceCall("SetAlias", {Value::String(""), Value::ObjectPath(kCollectionPath)}));
  EXPECT_TRUE(set.ok()) << ToText(set);
  EXPECT_TRUE(RepliedWith(client().Call(ServiceCall("ReadAlias", {Value::String("")})),
                          {Value::ObjectPath(kCollectionPath)}));
  ExpectStillServing(daemon());
}

// Object paths of every shape the bus carries.
std::vector<std::pair<std::string, std::string>> PathShapes() {
  std::string deep;
  for (int i = 0; i < 10'000; ++i) {
    deep += '/';
    deep += static_cast<char>('0' + i % 10);
  }
  std::string wide_and_deep;
  for (int i = 0; i < 64; ++i) {
    wide_and_deep += '/';
    wide_and_deep.append(1024, static_cast<char>('a' + i % 26));
  }
  return {
      {"root", "/"},
      {"one letter", "/a"},
      {"underscore", "/_"},
      {"digit", "/0"},
      {"every kind of character", "/AZaz09_/_9/Z_a"},
      {"10,000 segments", deep},
      {"a 64 KiB segment", std::string(1, '/').append(64 * 1024, 'x')},
      {"64 segments of 1 KiB", wide_and_deep},
      {"the default collection", kCollectionPath},
      {"an item path", std::string(kCollectionPath).append("/1")},
  };
}

TEST_F(BadInput, SetAliasTakesEveryPathTheBusCarries) {
  for (const auto& [what, path] : PathShapes()) {
    SCOPED_TRACE(what);
    const std::string alias = std::string("path shape ") + what;
    CallResult set =
        client().Call(ServiceCall("SetAlias", {Value::String(alias), Value::ObjectPath(path)}));
    ASSERT_TRUE(set.ok()) << ErrorOf(set).name << " " << ErrorOf(set).message;
    CallResult read = client().Call(ServiceCall("ReadAlias", {Value::String(alias)}));
    ASSERT_TRUE(read.ok()) << ErrorOf(read).name << " " << ErrorOf(read).message;
    EXPECT_TRUE(*read == Value::List{Value::ObjectPath(path)}) << "ReadAlias gives another path";
    ExpectStillServing(daemon());
  }
}

TEST_F(BadInput, LongAliasNamesAndLabelsRoundTrip) {
  const std::string long_alias(100 * 1024, 'n');
  CallResult unbound = client().Call(ServiceCall("ReadAlias", {Value::String(long_alias)}));
  EXPECT_EQ(ErrorOf(unbound), BusError::NoSuchObject());
  CallResult set = client().Call(
      ServiceCall("SetAlias", {Value::String(long_alias), Value::ObjectPath(kCollectionPath)}));
  ASSERT_TRUE(set.ok()) << ToText(set);
  CallResult read = client().Call(ServiceCall("ReadAlias", {Value::String(long_alias)}));
  EXPECT_TRUE(RepliedWith(read, {Value::ObjectPath(kCollectionPath)}));
  // A name one byte shorter is another name.
  CallResult shorter = client().Call(
      ServiceCall("ReadAlias", {Value::String(long_alias.substr(0, long_alias.size() - 1))}));
  EXPECT_EQ(ErrorOf(shorter), BusError::NoSuchObject());

  const std::string long_label(64 * 1024, 'l');
  CallResult item = client().Call(CollectionCall(
      "CreateItem", CreateItemArgs(ItemProperties(Attributes({{"long-label", "1"}}), long_label))));
  ASSERT_TRUE(item.ok()) << ToText(item);
  EXPECT_EQ(SearchCollection(client(), Attributes({{"long-label", "1"}})),
            std::vector<std::string>{(*item)[0].as_string()});

  auto label = [&] {
    return client().Call(
        CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")}));
  };
  auto set_label = [&](const std::string& text) {
    return client().Call(
        CollectionCall("Set", {Value::String(kCollectionInterface), Value::String("Label"),
                               Value::Variant(Value::String(text))}));
  };
  CallResult renamed = set_label(long_label);
  ASSERT_TRUE(renamed.ok()) << ToText(renamed);
  CallResult got = label();
  ASSERT_TRUE(got.ok()) << ToText(got);
  EXPECT_TRUE(*got == Value::List{Value::Variant(Value::String(long_label))})
      << "Get gives another label";
  ASSERT_TRUE(set_label("default").ok());
  ExpectStillServing(daemon());
}

TEST_F(BadInput, CreateCollectionTakesAOneMebibyteAlias) {
  const std::string alias(1024 * 1024, 'c');
  CallResult created = client().Call(
      ServiceCall("CreateCollection",
                  {Properties({{"org.freedesktop.Secret.Collection.Label", Value::String("l")}}),
                   Value::String(alias)}));
  ASSERT_TRUE(created.ok()) << ToText(created);
  ASSERT_EQ(created->size(), 2u);
  const std::string path = (*created)[0].as_string();
  EXPECT_EQ(path.rfind("/org/freedesktop/secrets/collection/", 0), 0u) << path;
  EXPECT_EQ((*created)[1], Value::ObjectPath("/"));
  CallResult read = client().Call(ServiceCall("ReadAlias", {Value::String(alias)}));
  EXPECT_TRUE(RepliedWith(read, {Value::ObjectPath(path)}));
  ExpectStillServing(daemon());
}

// Each needs a daemon of its own: they measure its memory or count its items.
class BadInputLarge : public FreshDaemonTest {};

Value ManyAttributes(int n, int changed = -1) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    pairs.emplace_back("key-" + std::to_string(i),
                       (i == changed ? "other-" : "value-") + std::to_string(i));
  }
  return Attributes(pairs);
}

TEST_F(BadInputLarge, ItemWithAHundredThousandAttributesIsFoundByAnyAndAllOfThem) {
  constexpr int kPairs = 100'000;
  const long rss_before = RssKiB(daemon().process->pid());
  CallResult created = client().Call(
      CollectionCall("CreateItem", CreateItemArgs(ItemProperties(ManyAttributes(kPairs)))));
  ASSERT_TRUE(created.ok()) << ToText(created);
  const std::vector<std::string> it = {(*created)[0].as_string()};
  const std::vector<std::string> none;
  // A second item holding none of them: a query that matched every item
  // would show.
  ASSERT_TRUE(client()
                  .Call(CollectionCall("CreateItem",
                                       CreateItemArgs(ItemProperties(Attributes({{"k", "v"}})))))
                  .ok());

  // While the largest query is being worked on, another client is served.
  auto searcher = ConnectClient(daemon().bus->address());
  ASSERT_NE(searcher, nullptr);
  const pid_t pid = daemon().process->pid();
  const long ticks = CpuTicks(pid);
  const std::uint32_t big = searcher->Send(CollectionCall("SearchItems", {ManyAttributes(kPairs)}));
  ASSERT_NE(big, 0u);
  // Until its reply is in, or the daemon has spent a fifth of a second on it.
  for (int i = 0; i < 100 && searcher->WaitAny(100) == 0 && CpuTicks(pid) - ticks < 20; ++i) {
  }
  EXPECT_TRUE(DaemonAnswers(client())) << "one large search holds up every other caller";
  CallResult big_reply = searcher->Wait(big);
  EXPECT_TRUE(RepliedWith(big_reply, {Value::ObjectPathArray(it)}));

  const struct {
    const char* what;
    Value query;
    std::vector<std::string> want;
  } cases[] = {
      {"the first pair", Attributes({{"key-0", "value-0"}}), it},
      {"a pair in the middle", Attributes({{"key-77777", "value-77777"}}), it},
      {"the last pair", Attributes({{"key-99999", "value-99999"}}), it},
      {"a key with another value", Attributes({{"key-5", "value-6"}}), none},
      {"all 100,000 pairs", ManyAttributes(kPairs), it},
      {"all 100,000 pairs, one value changed", ManyAttributes(kPairs, 54321), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SearchCollection(client(), c.query), c.want);
    CallResult service = client().Call(ServiceCall("SearchItems", {c.query}));
    ASSERT_TRUE(service.ok()) << ToText(service);
    EXPECT_EQ(Strings((*service)[0]), c.want);
    ExpectStillServing(daemon());
  }
  WaitUntilIdle(daemon().process->pid(), milliseconds(300), seconds(20));
  std::cout << "[ bad input] 100,000 attributes: daemon RSS " << rss_before << " -> "
            << RssKiB(daemon().process->pid()) << " KiB\n";
}

TEST_F(BadInputLarge, SixteenMebibyteSecretIsStoredAndCostsAboutItsSize) {
  constexpr std::size_t kSecretBytes = 16 * 1024 * 1024;
  const pid_t pid = daemon().process->pid();
  const long rss_before = RssKiB(pid);
  Value::Bytes value(kSecretBytes);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 131);
  CallResult created = client().Call(
      CollectionCall("CreateItem", {ItemProperties(Attributes({{"big", "secret"}})),
                                    Value::Struct({Value::ObjectPath("/"), Value::ByteArray({}),
                                                   Value::ByteArray(std::move(value)),
                                                   Value::String("application/octet-stream")}),
                                    Value::Bool(false)}));
  ASSERT_TRUE(created.ok()) << ErrorOf(created).name << " " << ErrorOf(created).message;
  const std::string item = (*created)[0].as_string();

  // Later calls still answer, the small ones and a search for the item.
  EXPECT_EQ(SearchCollection(client(), Attributes({{"big", "secret"}})),
            std::vector<std::string>{item});
  CallResult secrets = client().Call(
      ServiceCall("GetSecrets", {Value::ObjectPathArray({item}), Value::ObjectPath(kSessionPath)}));
  ASSERT_TRUE(secrets.ok()) << ErrorOf(secrets).name;
  CallResult session = client().Call(
      ServiceCall("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::String(""))}));
  EXPECT_TRUE(session.ok()) << ToText(session);
  ExpectStillServing(daemon());

  ASSERT_TRUE(WaitUntilIdle(pid, milliseconds(300), seconds(20)));
  const long rss_after = RssKiB(pid);
  const long growth = rss_after - rss_before;
  std::cout << "[ bad input] 16 MiB secret: daemon RSS " << rss_before << " -> " << rss_after
            << " KiB (+" << growth << " KiB, peak " << ProcStatusKiB(pid, "VmHWM").value_or(-1)
            << " KiB)\n";
  RecordProperty("rss_growth_kib_16mib_secret", static_cast<int>(growth));
  if (kSanitizedBuild) return;  // the sanitizer's allocator holds freed memory
  EXPECT_LT(growth, static_cast<long>(3 * kSecretBytes / 1024));
  EXPECT_GE(growth, static_cast<long>(kSecretBytes / 1024) * 9 / 10) << "is the secret stored?";
}

// The bus takes a message of up to 128 MiB and adds its SENDER field on the
// way, so a legal call can reach the daemon longer than a message may be.
// The daemon reads past it and refuses it, and stays on the bus.
TEST_F(BadInputLarge, CallTheBusMakesLongerThanTheLimitIsRefusedAndTheDaemonServesOn) {
  auto raw = RawClient::Connect(daemon().bus->address());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  // Ping with two byte arrays, 8 bytes short of the limit as the caller
  // sends it.
  const auto [first, second] = NearLimitPingArrays(kBusName, kPeerInterface);
  auto reply = (*raw)->Call(
      kBusName, "/", kPeerInterface, "Ping",
      {Value::ByteArray(Value::Bytes(first, 1)), Value::ByteArray(Value::Bytes(second, 2))}, 60000);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_TRUE(reply->is_error);
  EXPECT_EQ(reply->error_name, bus::errors::kLimitsExceeded);
  ExpectStillServing(daemon());
  auto fresh = ConnectClient(daemon().bus->address());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(DaemonAnswers(*fresh)) << "a new caller is not answered";
}

}  // namespace
}  // namespace testing_support
