// Writes the wire fuzzer's seed corpus: the bodies of every type (each in
// both byte orders, from our writer, and little-endian from libdbus), every
// message type, fds, and hand-built headers and bodies at the edges of the
// rules (unknown fields, the deepest nesting and one past it).
//   make_wire_seeds DIR     (the committed seeds are in tests/fuzz/corpus/wire)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "seed_file.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/wire_oracle/cases.h"
#include "tests/support/wire_oracle/oracle.h"

namespace {

using bus::Value;
using bus::wire::Endian;
using bus::wire::MessageType;
using bus::wire::OutgoingHeader;
using bus::wire::Writer;
using wire_oracle::RawMessage;

// Larger seeds make every mutation slower and reach nothing new.
constexpr std::size_t kMaxSeedBytes = 4096;

// Seeds past kMaxSeedBytes are left out.
bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // An oversized seed counts as success: the short-circuit returns true without touching the disk,
  // so the callers' `return 1` is kept for a write that failed. A seed of exactly 4096 bytes is
  // still written.
  return bytes.size() > kMaxSeedBytes || fuzz::WriteSeed(path, bytes);
}

// The suffix goes at the end of the seed's file name, so the two encodings of one message do not
// overwrite each other.
const char* NameOf(Endian e) { return e == Endian::kLittle ? "-le" : "-be"; }

// Sets the header fields D-Bus requires for the given type: a reply names the serial it answers,
// an error also its error name, a signal its path, interface and member. The serial must not be
// zero in a valid message.
OutgoingHeader Header(MessageType type) {
  OutgoingHeader h;
  h.type = type;
  h.serial = 5;
  switch (type) {
    case MessageType::kMethodCall:
      h.path = "/org/freedesktop/secrets";
      h.interface = "org.freedesktop.Secret.Service";
      h.member = "SearchItems";
      h.destination = "org.freedesktop.secrets";
      break;
    case MessageType::kMethodReturn:
      h.reply_serial = 4;
      h.destination = ":1.7";
      break;
    case MessageType::kError:
      h.reply_serial = 4;
      h.error_name = "org.freedesktop.DBus.Error.UnknownMethod";
      h.destination = ":1.7";
      break;
    default:
      h.path = "/org/freedesktop/secrets/collection/default";
      h.interface = "org.freedesktop.Secret.Collection";
      h.member = "ItemChanged";
      break;
  }
  return h;
}

// Writes the content of a body whose signature is "v", with n variants in all. For n = 3 that is
// the signatures "v", "v", "i" and then the integer: the loop runs n - 1 times, and the last
// signature belongs to the innermost variant.
void NestedVariants(Writer& w, int n) {
  for (int i = 1; i < n; ++i) w.Signature("v");
  w.Signature("i");
  w.Int32(1);
}

// Each body is a callback on a Writer instead of finished bytes, so main can build the same
// message in both byte orders. The names become file names and must stay distinct.
std::vector<std::pair<std::string, RawMessage>> EdgeMessages() {
  using wire_oracle::CallFields;
  using wire_oracle::TextField;
  using wire_oracle::Uint32Field;
  std::vector<std::pair<std::string, RawMessage>> out;
  RawMessage m;
  m.fields = CallFields();
  m.fields.push_back(Uint32Field(50, 7));
  m.fields.push_back(TextField(10, 'o', "/c"));
  // The sender, field 7, comes last, so a reader reaches it only by stepping over the fields
  // before it.
  m.fields.push_back(TextField(7, 's', ":1.2"));
  out.emplace_back("unknown-fields", m);
  m = RawMessage();
  // D-Bus assigns the types 1 to 4, so 5 is the first number past them.
  m.type = 5;
  out.emplace_back("unknown-type", m);
  m = RawMessage();
  m.fields = CallFields("v");
  // 64 is D-Bus's limit on the total nesting depth.
  m.body = [](Writer& w) { NestedVariants(w, 64); };
  out.emplace_back("deepest-variants", m);
  // The fields set above, with their "v" signature, are kept; just the body is replaced, one level
  // past the limit.
  m.body = [](Writer& w) { NestedVariants(w, 65); };
  out.emplace_back("too-deep-variants", m);
  m.body = [](Writer& w) {
    // 63 signatures of "v" make "ai" the content of the 64th variant, so the array is itself a
    // 65th container.
    for (int i = 1; i < 64; ++i) w.Signature("v");
    w.Signature("ai");
    const Writer::ArrayStart a = w.BeginArray('i');
    w.Int32(1);
    w.EndArray(a);
  };
  out.emplace_back("fixed-array-in-deepest-variants", m);
  m = RawMessage();
  m.fields = CallFields();
  // Header fields are an array of structs that each hold a variant, which is three levels already:
  // 3 + 61 = 64.
  m.fields.push_back({60, "v", [](Writer& w) { NestedVariants(w, 61); }});
  out.emplace_back("deepest-header-field", m);
  m = RawMessage();
  m.fields = CallFields("hah");
  m.body = [](Writer& w) {
    w.Uint32(0);
    // The array's length in bytes, not elements: two indexes of 4 bytes each.
    w.Uint32(8);
    w.Uint32(1);
    w.Uint32(0);
  };
  out.emplace_back("fd-indexes-without-fds", m);
  m = RawMessage();
  m.fields = CallFields("ab(bb)");
  m.body = [](Writer& w) {
    const Writer::ArrayStart a = w.BeginArray('b');
    w.Uint32(1);
    w.Uint32(0);
    w.EndArray(a);
    // A struct has no length on the wire, just 8-byte alignment. The array before it takes bytes 0
    // to 11 (length 4, elements 8), so the struct starts at byte 16.
    w.BeginStruct();
    w.Uint32(0);
    w.Uint32(1);
  };
  out.emplace_back("booleans", m);
  m = RawMessage();
  m.fields = CallFields("sogv");
  m.body = [](Writer& w) {
    w.String("\xf4\x8f\xbf\xbf\xef\xbf\xbe");
    w.ObjectPath("/a/b_c/D9");
    w.Signature("a{sv}(oayays)");
    // The signature above is the 'g' value itself; this one opens the variant and must match the
    // array that follows. Dict entries are laid out like structs, hence BeginStruct.
    w.Signature("a{ys}");
    const Writer::ArrayStart a = w.BeginArray('{');
    w.BeginStruct();
    w.Byte(1);
    w.String("x");
    w.EndArray(a);
  };
  out.emplace_back("texts", m);
  m = RawMessage();
  m.type = 4;
  m.fields = {TextField(1, 'o', "/"), TextField(2, 's', "a.b"), TextField(3, 's', "S"),
              Uint32Field(5, 9)};
  out.emplace_back("signal-with-reply-serial", m);
  return out;
}

}  // namespace

// Stops at the first failure: 2 for wrong arguments, 1 for a seed that cannot be built or written.
// The directory must exist already, since opening a file does not create it.
int main(int argc, char** argv) {
  const std::optional<std::string> seed_dir = fuzz::SeedDirectory(argc, argv);
  if (!seed_dir) return 2;
  const std::string& dir = *seed_dir;
  for (const wire_oracle::NamedValues& c : wire_oracle::EveryTypeCases()) {
    for (Endian endian : {Endian::kLittle, Endian::kBig}) {
      if (!Write(dir + "/ours-" + c.name + NameOf(endian),
                 wire_oracle::BuildCall(c.values, endian))) {
        return 1;
      }
    }
    libdbus::MethodCall call{"org.example.Peer", "/org/example", "org.example.I", "Call",
                             c.values,           false};
    bus::Result<std::string> theirs = libdbus::MarshalMethodCall(call, 3, ":1.9");
    if (!theirs) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), theirs.error().message.c_str());
      return 1;
    }
    if (!Write(dir + "/libdbus-" + c.name,
               std::vector<std::uint8_t>(theirs->begin(), theirs->end()))) {
      return 1;
    }
  }
  // Indexed by the numeric message type, which starts at 1 for a call; the empty entry fills index
  // 0.
  const char* type_names[] = {"", "call", "return", "error", "signal"};
  for (MessageType type : {MessageType::kMethodCall, MessageType::kMethodReturn,
                           MessageType::kError, MessageType::kSignal}) {
    for (Endian endian : {Endian::kLittle, Endian::kBig}) {
      const Value::List body = {Value::String("text"), Value::Uint32(1)};
      if (!Write(dir + "/type-" + type_names[static_cast<int>(type)] + NameOf(endian),
                 wire_oracle::BuildMessage(Header(type), body, endian))) {
        return 1;
      }
    }
  }
  // Fds: UNIX_FDS then says more fds than arrive with a seed, which both
  // refuse; the fuzzer mutates from there.
  const bus::UnixFd fd(::dup(0));
  for (Endian endian : {Endian::kLittle, Endian::kBig}) {
    // The descriptor appears plain, in an array and in a variant. The body bytes carry indexes
    // into the descriptors sent alongside, not the descriptors themselves.
    const Value::List with_fds = {Value::Fd(fd), Value::Array("h", {Value::Fd(fd)}),
                                  Value::Variant(Value::Fd(fd))};
    if (!Write(dir + "/fds" + NameOf(endian), wire_oracle::BuildCall(with_fds, endian))) return 1;
  }
  for (const auto& [name, raw] : EdgeMessages()) {
    for (Endian endian : {Endian::kLittle, Endian::kBig}) {
      // The copy is needed because `raw` is const and is built twice; the byte order has to be set
      // before Build runs.
      RawMessage m = raw;
      m.endian = endian;
      if (!Write(dir + "/edge-" + name + NameOf(endian), m.Build())) return 1;
    }
  }
  return 0;
}
