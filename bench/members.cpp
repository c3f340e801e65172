/*
 * Builds the method calls that the benchmark and the floods send, and the checks that judge the
 * replies. AllMembers pairs each call with a check made by Shape or OneMatch; an unchanging call
 * is built once and copied for each send, while CreateItem is built anew from its id. Items stored
 * by CreateItemCall and the search queries get their attributes from the same helper, so a search
 * for an id matches the item stored under it.
 */
#include "bench/members.h"

#include <memory>

#include "pkg/api/names.h"

namespace bench {
namespace {

using bus::Value;
using libdbus::MethodCall;

constexpr const char* kBase = api::kBasePath;
constexpr const char* kDefaultCollection = api::kCollectionPath;
using api::kCollectionInterface;
using api::kServiceInterface;
constexpr const char* kProperties = api::kPropertiesInterface;
// The daemon answers all six collection members on the properties interface
// at the collection's path.
constexpr const char* kCollectionCallInterface = api::kPropertiesInterface;
constexpr char kLabel[] = "bench-labl";
constexpr std::size_t kSecretBytes = 32;

// The attribute pair used both to store an item and to search for it. Changing one side alone
// would make the searches match nothing and OneMatch report errors.
Value Attributes(const std::string& id) {
  return Value::Array("{ss}", {Value::DictEntry(Value::String("app"), Value::String(kApp)),
                               Value::DictEntry(Value::String("id"), Value::String(id))});
}

// Checks only the reply's signature.
std::function<std::string(const Value::List&)> Shape(std::string signature) {
  // The signature is moved into the closure because the check outlives this call.
  return [signature = std::move(signature)](const Value::List& reply) -> std::string {
    std::string got = bus::SignatureOf(reply);
    if (got == signature) return "";
    return "reply signature \"" + got + "\", expected \"" + signature + "\"";
  };
}

// Checks the signature and that the first array holds exactly one path: the
// query matches one stored item.
std::function<std::string(const Value::List&)> OneMatch(std::string signature) {
  auto shape = Shape(signature);
  return [shape](const Value::List& reply) -> std::string {
    // The shape has to be checked first: only a matching signature guarantees that reply[0] exists
    // and is an array. For "aoao" the second array is not counted.
    if (std::string bad = shape(reply); !bad.empty()) return bad;
    std::size_t n = reply[0].array_size();
    if (n == 1) return "";
    return "search matched " + std::to_string(n) + " items, expected 1 (prefill at least 1)";
  };
}

// A member whose call never changes.
std::function<MethodCall(std::uint64_t)> Fixed(MethodCall call) {
  // Copies of the returned function share this one const call. Each use hands out a copy of it, so
  // a caller such as SentTo can change the destination without touching the others.
  auto shared = std::make_shared<const MethodCall>(std::move(call));
  return [shared](std::uint64_t) { return *shared; };
}

// Wraps the given attributes in a complete CreateItem call. Label and secret are the same for each
// item, so only the attributes set items apart.
MethodCall CreateItemWith(const std::string& dest, Value attributes) {
  Value properties = Value::Array(
      "{sv}", {Value::DictEntry(Value::String("org.freedesktop.Secret.Item.Attributes"),
                                Value::Variant(std::move(attributes))),
               Value::DictEntry(Value::String("org.freedesktop.Secret.Item.Label"),
                                Value::Variant(Value::String(kLabel)))});
  // The fields are session, parameters, value and content type. The parameters are empty, as a
  // PLAIN session has none.
  Value secret = Value::Struct(
      {Value::ObjectPath("/org/freedesktop/secrets/session/1"), Value::ByteArray({}),
       Value::ByteArray(Value::Bytes(kSecretBytes, 0x5a)), Value::String("text/plain")});
  // The closing false is the replace argument: an item with equal attributes is not to be
  // overwritten.
  return MethodCall{dest,
                    kDefaultCollection,
                    kCollectionCallInterface,
                    "CreateItem",
                    {std::move(properties), std::move(secret), Value::Bool(false)}};
}

}  // namespace

MethodCall CreateItemCall(const std::string& dest, std::uint64_t id) {
  return CreateItemWith(dest, Attributes(std::to_string(id)));
}

// Counts "id" as one of the attributes: 3 gives "id", "a1" and "a2", and 0 still gives "id". There
// is no "app" attribute, so the query of SearchIdCall, which asks for both, does not match such an
// item.
MethodCall ManyAttributeCreateItemCall(const std::string& dest, std::uint64_t id,
                                       std::size_t attributes) {
  Value::List entries;
  entries.reserve(attributes + 1);
  entries.push_back(Value::DictEntry(Value::String("id"), Value::String(std::to_string(id))));
  for (std::size_t i = 1; i < attributes; ++i) {
    std::string key = std::to_string(i);
    // The prefix keeps the generated keys distinct from "id", and the counter keeps them distinct
    // from each other.
    key.insert(key.begin(), 'a');
    entries.push_back(
        Value::DictEntry(Value::String(std::move(key)), Value::String("bench-value")));
  }
  return CreateItemWith(dest, Value::Array("{ss}", std::move(entries)));
}

// The element type is passed explicitly because an empty array has no element to take it from.
MethodCall EmptySearchCall(const std::string& dest) {
  return MethodCall{dest, kBase, kServiceInterface, "SearchItems", {Value::Array("{ss}", {})}};
}

MethodCall SearchIdCall(const std::string& dest, const std::string& id) {
  return MethodCall{dest, kBase, kServiceInterface, "SearchItems", {Attributes(id)}};
}

MethodCall PingCall(const std::string& dest) {
  return MethodCall{dest, kBase, "org.freedesktop.DBus.Peer", "Ping", {}};
}

MethodCall ReadAliasCall(const std::string& dest) {
  return MethodCall{dest, kBase, kServiceInterface, "ReadAlias", {Value::String("default")}};
}

// Each fd becomes a field of its own, so 16 fds make a struct of 16 handles. fds must not be
// empty, since D-Bus has no empty struct.
MethodCall OpenSessionWithFds(const std::string& dest, const std::vector<bus::UnixFd>& fds) {
  Value::List fields;
  for (const bus::UnixFd& fd : fds) fields.push_back(Value::Fd(fd));
  MethodCall call{dest,
                  kBase,
                  kServiceInterface,
                  "OpenSession",
                  {Value::String("PLAIN"), Value::Variant(Value::Struct(std::move(fields)))}};
  // Marks the call as expecting no answer, so a sender can pipeline these without collecting
  // replies.
  call.no_reply = true;
  return call;
}

// Name, grows_store and check stay as they are, so the other server is held to the same reply. The
// closure owns a copy of the original make and does not depend on m staying alive.
BenchMember SentTo(const BenchMember& m, const std::string& dest) {
  BenchMember same = m;
  same.make = [make = m.make, dest](std::uint64_t id) {
    MethodCall call = make(id);
    call.destination = dest;
    return call;
  };
  return same;
}

// Each entry lists name, grows_store, make and check, in that order. dest is copied into the
// calls, so the list may outlive the argument.
std::vector<BenchMember> AllMembers(const std::string& dest) {
  auto service = [&](const char* member, Value::List args) {
    return MethodCall{dest, kBase, kServiceInterface, member, std::move(args)};
  };
  auto collection = [&](const char* interface, const char* member, Value::List args) {
    return MethodCall{dest, kDefaultCollection, interface, member, std::move(args)};
  };
  const Value query = Attributes(kSearchId);
  // Unlock, Lock and GetSecrets are sent with no objects, which measures the bare call and needs
  // no particular item in the store.
  const Value no_objects = Value::ObjectPathArray({});

  std::vector<BenchMember> m;
  m.push_back({"Peer.Ping", false, Fixed(PingCall(dest)), Shape("")});
  m.push_back({"Introspect", false,
               Fixed({dest, kBase, "org.freedesktop.DBus.Introspectable", "Introspect", {}}),
               Shape("s")});
  m.push_back(
      {"Service.OpenSession", false,
       Fixed(service("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::String(""))})),
       Shape("vo")});
  m.push_back(
      {"Service.CreateCollection", false,
       Fixed(service("CreateCollection", {Value::Array("{sv}", {}), Value::String("bench")})),
       Shape("oo")});
  // Unlike the shape checks, this one depends on the store: it reports an error unless exactly one
  // item with kSearchId is there.
  m.push_back(
      {"Service.SearchItems", false, Fixed(SearchIdCall(dest, kSearchId)), OneMatch("aoao")});
  m.push_back({"Service.Unlock", false, Fixed(service("Unlock", {no_objects})), Shape("aoo")});
  m.push_back({"Service.Lock", false, Fixed(service("Lock", {no_objects})), Shape("aoo")});
  m.push_back({"Service.GetSecrets", false,
               Fixed(service("GetSecrets", {no_objects, Value::ObjectPath("/")})),
               Shape("a{o(oayays)}")});
  m.push_back({"Service.ReadAlias", false, Fixed(ReadAliasCall(dest)), Shape("o")});
  m.push_back(
      {"Service.SetAlias", false,
       Fixed(service("SetAlias", {Value::String("bench"),
                                  Value::ObjectPath("/org/freedesktop/secrets/aliases/default")})),
       Shape("")});
  m.push_back({"Collection.Get", false,
               Fixed(collection(kProperties, "Get",
                                {Value::String(kCollectionInterface), Value::String("Label")})),
               Shape("v")});
  m.push_back({"Collection.GetAll", false,
               Fixed(collection(kProperties, "GetAll", {Value::String(kCollectionInterface)})),
               Shape("a{sv}")});
  // Writes the same label each time, so repeating the call leaves the collection's label as the
  // first one set it.
  m.push_back({"Collection.Set", false,
               Fixed(collection(kProperties, "Set",
                                {Value::String(kCollectionInterface), Value::String("Label"),
                                 Value::Variant(Value::String(kLabel))})),
               Shape("")});
  m.push_back({"Collection.SearchItems", false,
               Fixed(collection(kCollectionCallInterface, "SearchItems", {query})),
               OneMatch("ao")});
  m.push_back({"Collection.Delete", false,
               Fixed(collection(kCollectionCallInterface, "Delete", {})), Shape("o")});
  // The only entry that uses its id and the only one marked as growing the store, hence its place
  // at the end. A fresh id per call makes each stored item distinct.
  m.push_back({"Collection.CreateItem", true,
               [dest](std::uint64_t id) { return CreateItemCall(dest, id); }, Shape("oo")});
  return m;
}

}  // namespace bench
