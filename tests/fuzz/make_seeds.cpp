// Writes the dispatch fuzzer's seed corpus: one method call per file, for
// every member of the daemon's objects, with good and bad arguments, plus
// the dispatch corners (Peer, unregistered paths, unknown names, no-reply),
// and a few files of several calls whose later ones read what the earlier
// ones stored.
//   make_seeds DIR     (the committed seeds are in tests/fuzz/corpus/dispatch)
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bus/dispatch/object_table.h"
#include "bus/value.h"
#include "daemon_objects.h"
#include "seed_file.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/libdbus/message.h"

namespace {

using bus::Value;
using libdbus::MethodCall;

constexpr const char* kService = api::kServiceInterface;
using api::kCollectionInterface;
constexpr const char* kIntrospectable = bus::kIntrospectableInterface;
constexpr const char* kPeer = bus::kPeerInterface;
// The generator never talks to a daemon, so it cannot learn a path from an OpenSession reply.
// Every call that names a session therefore uses this constant.
constexpr const char* kSession = api::kSessionPath;
// Written out in full, not built from kCollectionPath, so a change to that path has to be repeated
// here by hand. In a one-call seed nothing earlier in the input has created an item before this
// path is named; only the CreateItem sequence stores items before asking for it.
constexpr char kItem[] = "/org/freedesktop/secrets/collection/default/1";
// The message type byte of the fixed header, and the signal type.
constexpr std::size_t kTypeOffset = 1;
// A plain char, the element type of the marshalled std::string it is written into.
constexpr char kSignal = 4;

// One message in one file. The name is also the file name under the output directory, which the
// sequences share, so it must be unique across both lists: two entries with one name would be
// written to the same path.
struct Seed {
  std::string name;
  MethodCall call;
  // Set when the file should hold a signal. The message is still marshalled as a method call and
  // main then changes its type byte, so the call must name a path, an interface and a member,
  // which D-Bus requires of a signal too.
  bool as_signal = false;
};

// Several calls in one file. The dispatch fuzzer cuts them apart by the lengths in their headers
// and plays them in order on one fresh state, so a call that stores something has to stand before
// the calls that read it.
struct Sequence {
  std::string name;
  std::vector<MethodCall> calls;
};

// Fills MethodCall by position, so the arguments here must follow the order of its fields. The
// closing false is the no-reply flag, which NoReply turns on afterwards.
MethodCall Call(const char* path, const char* interface, const char* member,
                Value::List args = {}) {
  return MethodCall{fuzz::kBusName, path, interface, member, std::move(args), false};
}
MethodCall OnService(const char* member, Value::List args = {}) {
  return Call(fuzz::kBasePath, kService, member, std::move(args));
}
MethodCall OnCollection(const char* member, Value::List args = {}) {
  return Call(fuzz::kCollectionPath, fuzz::kPropertiesInterface, member, std::move(args));
}
// Works on its own copy and hands that back. With the flag set, the dispatch fuzzer accepts
// silence or an error as the outcome but traps on a method return, so these seeds cover both a
// call that should succeed and one for an unbound alias.
MethodCall NoReply(MethodCall call) {
  call.no_reply = true;
  return call;
}

// element is the signature of one whole entry, braces included: "{sv}" gives an array of type
// a{sv}. It is passed in because an empty entries list has no value to take the type from. Entries
// are appended as given, with no sorting and no removal of repeated keys, and their types have to
// match element.
Value Dict(const char* element, std::vector<std::pair<Value, Value>> entries) {
  Value::List list;
  for (auto& [k, v] : entries) list.push_back(Value::DictEntry(std::move(k), std::move(v)));
  return Value::Array(element, std::move(list));
}
// The result is of type a{ss} even with no pairs, so the empty-attributes seeds still carry a
// correctly typed argument and differ from the ones with a wrong dict type.
Value Attributes(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<std::pair<Value, Value>> entries;
  for (auto& [k, v] : pairs) entries.emplace_back(Value::String(k), Value::String(v));
  return Dict("{ss}", std::move(entries));
}
// A literal passed here ends at its first zero byte, because string_view measures it as a C
// string. "\x01\x02\x03" gives three bytes, but "\x01\x00\x03" would give only one.
Value Bytes(std::string_view text) {
  return Value::ByteArray(Value::Bytes(text.begin(), text.end()));
}
// The four fields give the signature (oayays): session path, two byte arrays, content type. Only
// the second byte array varies between seeds.
Value Secret(std::string_view value) {
  return Value::Struct(
      {Value::ObjectPath(kSession), Bytes(""), Bytes(value), Value::String("text/plain")});
}
// Both parameters are Values and not strings, so that a caller can put the wrong type in either
// place: the mistyped seed passes a string as the attributes and a uint32 as the label. The
// dictionary is a{sv} in any case, since each one is wrapped in a variant.
Value ItemProperties(Value attributes, Value label) {
  return Dict("{sv}", {{Value::String("org.freedesktop.Secret.Item.Attributes"),
                        Value::Variant(std::move(attributes))},
                       {Value::String("org.freedesktop.Secret.Item.Label"),
                        Value::Variant(std::move(label))}});
}
Value Paths(std::vector<std::string> paths) { return Value::ObjectPathArray(paths); }
Value S(const char* s) { return Value::String(s); }

// The bad calls are wrong in their arguments or names, not in their encoding: libdbus marshals
// each one, so they get past the framing and exercise dispatch and argument reading. Each seed is
// played on a state of its own, so none can rely on what another one stored. Only the last entry
// sets as_signal; the others leave it at its default.
std::vector<Seed> Seeds() {
  const Value mail = Attributes({{"service", "mail"}, {"user", "alice"}});
  std::vector<Seed> seeds = {
      {"service-OpenSession-plain", OnService("OpenSession", {S("PLAIN"), Value::Variant(S(""))})},
      {"service-OpenSession-other-algorithm",
       OnService("OpenSession", {S("dh-ietf1024-sha256-aes128-cbc-pkcs7"),
                                 Value::Variant(Bytes("\x01\x02\x03"))})},
      {"service-OpenSession-nested-variant",
       OnService("OpenSession", {S("PLAIN"), Value::Variant(Value::Variant(
                                                 Value::Struct({S("x"), Value::Uint64(7)})))})},
      {"service-OpenSession-missing-arg", OnService("OpenSession", {S("PLAIN")})},
      {"service-CreateCollection",
       OnService("CreateCollection", {Dict("{sv}", {{S("org.freedesktop.Secret.Collection.Label"),
                                                     Value::Variant(S("work"))}}),
                                      S("work")})},
      {"service-CreateCollection-empty", OnService("CreateCollection", {Dict("{sv}", {}), S("")})},
      {"service-CreateCollection-wrong-types", OnService("CreateCollection", {S("work")})},
      {"service-SearchItems", OnService("SearchItems", {mail})},
      {"service-SearchItems-empty", OnService("SearchItems", {Attributes({})})},
      {"service-SearchItems-wrong-dict",
       OnService("SearchItems", {Dict("{sv}", {{S("service"), Value::Variant(S("mail"))}})})},
      {"service-Unlock", OnService("Unlock", {Paths({fuzz::kCollectionPath, kItem})})},
      {"service-Unlock-empty", OnService("Unlock", {Paths({})})},
      {"service-Unlock-strings", OnService("Unlock", {Value::StringArray({"/"})})},
      {"service-Lock", OnService("Lock", {Paths({fuzz::kCollectionPath})})},
      {"service-Lock-no-args", OnService("Lock")},
      {"service-GetSecrets",
       OnService("GetSecrets", {Paths({kItem}), Value::ObjectPath(kSession)})},
      {"service-GetSecrets-missing-session", OnService("GetSecrets", {Paths({kItem})})},
      {"service-ReadAlias-default", OnService("ReadAlias", {S("default")})},
      {"service-ReadAlias-unbound", OnService("ReadAlias", {S("nope")})},
      {"service-ReadAlias-path", OnService("ReadAlias", {Value::ObjectPath("/")})},
      {"service-SetAlias",
       OnService("SetAlias", {S("work"), Value::ObjectPath(fuzz::kCollectionPath)})},
      {"service-SetAlias-string", OnService("SetAlias", {S("work"), S("/")})},
      {"service-Introspect", Call(fuzz::kBasePath, kIntrospectable, "Introspect")},
      {"service-Introspect-no-interface", Call(fuzz::kBasePath, "", "Introspect")},
      {"service-unknown-member", OnService("Frobnicate")},
      {"service-unknown-interface", Call(fuzz::kBasePath, "com.example.Nope", "OpenSession")},
      {"service-no-interface",
       Call(fuzz::kBasePath, "", "OpenSession", {S("PLAIN"), Value::Variant(S(""))})},

      {"collection-Get-Label", OnCollection("Get", {S(kCollectionInterface), S("Label")})},
      {"collection-Get-Locked", OnCollection("Get", {S(kCollectionInterface), S("Locked")})},
      {"collection-Get-Created", OnCollection("Get", {S(kCollectionInterface), S("Created")})},
      {"collection-Get-Modified", OnCollection("Get", {S(kCollectionInterface), S("Modified")})},
      {"collection-Get-Items", OnCollection("Get", {S(kCollectionInterface), S("Items")})},
      {"collection-Get-unknown-property",
       OnCollection("Get", {S(kCollectionInterface), S("Colour")})},
      {"collection-Get-other-interface",
       OnCollection("Get", {S("org.freedesktop.Secret.Item"), S("Label")})},
      {"collection-Get-one-arg", OnCollection("Get", {S(kCollectionInterface)})},
      {"collection-GetAll", OnCollection("GetAll", {S(kCollectionInterface)})},
      {"collection-GetAll-other-interface", OnCollection("GetAll", {S(kService)})},
      {"collection-Set-Label",
       OnCollection("Set", {S(kCollectionInterface), S("Label"), Value::Variant(S("renamed"))})},
      {"collection-Set-Label-wrong-type", OnCollection("Set", {S(kCollectionInterface), S("Label"),
                                                               Value::Variant(Value::Uint32(3))})},
      {"collection-Set-Locked", OnCollection("Set", {S(kCollectionInterface), S("Locked"),
                                                     Value::Variant(Value::Bool(true))})},
      {"collection-Set-no-variant", OnCollection("Set", {S(kCollectionInterface), S("Label")})},
      {"collection-CreateItem",
       OnCollection("CreateItem", {ItemProperties(mail, S("mail password")), Secret("hunter2"),
                                   Value::Bool(false)})},
      {"collection-CreateItem-replace",
       OnCollection("CreateItem", {ItemProperties(Attributes({{"service", "mail"}}), S("again")),
                                   Secret("hunter3"), Value::Bool(true)})},
      {"collection-CreateItem-empty-attributes",
       OnCollection("CreateItem",
                    {ItemProperties(Attributes({}), S("")), Secret(""), Value::Bool(false)})},
      {"collection-CreateItem-no-attributes",
       OnCollection("CreateItem", {Dict("{sv}", {}), Secret("x"), Value::Bool(false)})},
      {"collection-CreateItem-mistyped",
       OnCollection("CreateItem", {ItemProperties(S("service=mail"), Value::Uint32(1)), Secret("x"),
                                   Value::Bool(false)})},
      {"collection-CreateItem-no-secret",
       OnCollection("CreateItem", {ItemProperties(mail, S("x")), Value::Bool(false)})},
      {"collection-SearchItems", OnCollection("SearchItems", {mail})},
      {"collection-SearchItems-empty", OnCollection("SearchItems", {Attributes({})})},
      {"collection-Delete", OnCollection("Delete")},
      {"collection-Delete-with-arg", OnCollection("Delete", {S("now")})},
      {"collection-Introspect", Call(fuzz::kCollectionPath, kIntrospectable, "Introspect")},
      {"collection-unknown-member", OnCollection("Frobnicate")},
      {"collection-no-interface",
       Call(fuzz::kCollectionPath, "", "GetAll", {S(kCollectionInterface)})},

      {"peer-Ping", Call("/", kPeer, "Ping")},
      {"peer-GetMachineId", Call(fuzz::kBasePath, kPeer, "GetMachineId")},
      {"peer-Ping-with-arg", Call(fuzz::kBasePath, kPeer, "Ping", {S("x")})},
      {"peer-unknown-member", Call(fuzz::kBasePath, kPeer, "Pong")},

      {"unregistered-Introspect-root", Call("/", kIntrospectable, "Introspect")},
      {"unregistered-Introspect-middle", Call("/org/freedesktop", "", "Introspect")},
      {"unregistered-Introspect-collections",
       Call("/org/freedesktop/secrets/collection", kIntrospectable, "Introspect")},
      {"unregistered-Introspect-with-arg", Call("/org", kIntrospectable, "Introspect", {S("x")})},
      {"unregistered-other-member", Call("/org", "", "Get", {S("a"), S("b")})},
      {"unregistered-other-interface", Call("/org", kService, "Introspect")},

      {"noreply-OpenSession",
       NoReply(OnService("OpenSession", {S("PLAIN"), Value::Variant(S(""))}))},
      {"noreply-ReadAlias-unbound", NoReply(OnService("ReadAlias", {S("nope")}))},
      {"noreply-CreateItem",
       NoReply(OnCollection("CreateItem", {ItemProperties(mail, S("quiet")), Secret("hunter4"),
                                           Value::Bool(false)}))},
      {"signal-not-answered", OnService("OpenSession", {S("PLAIN"), Value::Variant(S(""))}), true},
  };
  return seeds;
}

// The object paths are fixed in advance, as no reply is read here: kItem for GetSecrets, and
// collection/1 for SetAlias after a CreateCollection. They reach what the earlier calls stored
// only while the daemon gives new objects those paths. Otherwise the calls are still valid
// messages, but they test the lookup of an unknown object.
std::vector<Sequence> Sequences() {
  const Value mail = Attributes({{"service", "mail"}});
  // Sent twice in a row in the first sequence, with the last argument false, so the searches after
  // it run on a state that has seen two calls with equal attributes. The two messages differ only
  // in their serials.
  const MethodCall create = OnCollection(
      "CreateItem", {ItemProperties(mail, S("mail")), Secret("hunter2"), Value::Bool(false)});
  return {
      {"sequence-CreateItem-SearchItems",
       {OnService("OpenSession", {S("PLAIN"), Value::Variant(S(""))}), create, create,
        OnCollection("SearchItems", {mail}), OnService("SearchItems", {mail}),
        OnService("GetSecrets", {Paths({kItem}), Value::ObjectPath(kSession)})}},
      {"sequence-SetAlias-ReadAlias",
       {OnService("CreateCollection", {Dict("{sv}", {}), S("work")}),
        OnService("SetAlias",
                  {S("other"), Value::ObjectPath("/org/freedesktop/secrets/collection/1")}),
        OnService("ReadAlias", {S("work")}), OnService("ReadAlias", {S("other")})}},
      {"sequence-Set-Get-Label",
       {OnCollection("Set", {S(kCollectionInterface), S("Label"), Value::Variant(S("renamed"))}),
        OnCollection("Get", {S(kCollectionInterface), S("Label")}),
        OnCollection("GetAll", {S(kCollectionInterface)})}},
  };
}

}  // namespace

// Exits with 2 when SeedDirectory yields no directory and with 1 at the first call that cannot be
// marshalled or file that cannot be written. Files written before such a failure stay in the
// directory.
int main(int argc, char** argv) {
  const std::optional<std::string> seed_dir = fuzz::SeedDirectory(argc, argv);
  if (!seed_dir) return 2;
  const std::string& dir = *seed_dir;
  // Raised before each use, so the first message has serial 1; D-Bus does not allow 0. The count
  // runs on through both loops, which makes a rerun give the same serials, but a seed added in the
  // middle changes the bytes of every file written after it.
  std::uint32_t serial = 0;
  // Prints the reason for a failure under the seed's name, so the callers only have to stop.
  auto marshal = [&serial](const std::string& name, const MethodCall& call) {
    bus::Result<std::string> bytes = libdbus::MarshalMethodCall(call, ++serial);
    if (!bytes) std::fprintf(stderr, "%s: %s\n", name.c_str(), bytes.error().message.c_str());
    return bytes;
  };
  for (const Seed& seed : Seeds()) {
    bus::Result<std::string> bytes = marshal(seed.name, seed.call);
    if (!bytes) return 1;
    // Done after marshalling, on the finished bytes. The type is a single byte, so neither the
    // byte order nor any length in the header is affected, and the fuzzer still cuts the message
    // at the same place.
    if (seed.as_signal) (*bytes)[kTypeOffset] = kSignal;
    if (!fuzz::WriteSeed(dir + "/" + seed.name, *bytes)) return 1;
  }
  for (const Sequence& sequence : Sequences()) {
    std::string all;
    for (const MethodCall& call : sequence.calls) {
      bus::Result<std::string> bytes = marshal(sequence.name, call);
      if (!bytes) return 1;
      // No separator or padding goes between messages, since the fuzzer finds each end from the
      // header: 16 bytes, plus the field array rounded up to 8, plus the body. With 109 bytes of
      // fields and a body of 20 that is 16 + 112 + 20 = 148. A message may start at any offset in
      // the file, because alignment counts from its own first byte.
      all += *bytes;
    }
    // Written only once all calls of the sequence are marshalled, so a failure among them does not
    // leave a shortened sequence behind.
    if (!fuzz::WriteSeed(dir + "/" + sequence.name, all)) return 1;
  }
  return 0;
}
