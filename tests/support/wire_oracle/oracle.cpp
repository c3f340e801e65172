/*
 * Builds D-Bus messages, reads them once through libdbus and once through bus/wire, and reports
 * where the readings disagree. Bytes come from BuildMessage, which derives signature and lengths
 * from the values, or from RawMessage::Build, where a caller can force wrong lengths, version or
 * padding. LibdbusDemarshal and ParseAndRead each turn bytes into a view; HeaderDifference then
 * compares the headers and Equivalent the values. FieldReadingDifference works without libdbus and
 * sets ParseHeader's two readings against each other. Nothing here keeps state between calls.
 */
#include "tests/support/wire_oracle/oracle.h"

#include <sys/stat.h>

#include <bit>

#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/marshal.h"

namespace wire_oracle {
namespace {

// libdbus's getters return null for a field the message lacks, and a std::string must not be built
// from null. An absent field thus reads as "".
std::string Text(const char* s) { return s ? s : ""; }

// Device and inode identify the file, so a duplicate with another descriptor number still matches.
bool SameFile(const bus::UnixFd& a, const bus::UnixFd& b) {
  // A negative fd has no file to stat: -1 matches -1, but not 3.
  if (a.get() < 0 || b.get() < 0) return a.get() == b.get();
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Calling an empty std::function throws, so a field value or body left unset writes nothing
// instead.
void Put(bus::wire::Writer& w, const std::function<void(bus::wire::Writer&)>& f) {
  if (f) f(w);
}

}  // namespace

// On failure only error is filled in and the rest keeps its defaults, so callers check ok first.
// The strings are copied into the view before msg releases the message they point into.
LibdbusView LibdbusDemarshal(std::span<const std::uint8_t> bytes) {
  LibdbusView view;
  libdbus::ScopedError error;
  libdbus::MessagePtr msg(dbus_message_demarshal(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()), error.get()));
  if (!msg) {
    view.error = error.message();
    return view;
  }
  DBusMessage* m = msg.get();
  view.ok = true;
  view.type = dbus_message_get_type(m);
  view.no_reply = dbus_message_get_no_reply(m);
  // libdbus reports whether auto-start is allowed, the reverse of the header flag, hence the
  // negation.
  view.no_auto_start = !dbus_message_get_auto_start(m);
  view.allow_interactive_authorization = dbus_message_get_allow_interactive_authorization(m);
  view.serial = dbus_message_get_serial(m);
  view.reply_serial = dbus_message_get_reply_serial(m);
  view.path = Text(dbus_message_get_path(m));
  view.interface = Text(dbus_message_get_interface(m));
  view.member = Text(dbus_message_get_member(m));
  view.error_name = Text(dbus_message_get_error_name(m));
  view.destination = Text(dbus_message_get_destination(m));
  view.sender = Text(dbus_message_get_sender(m));
  view.signature = Text(dbus_message_get_signature(m));
  view.values = libdbus::ReadArgs(m);
  return view;
}

// Lists the differing parts by name, for instance "type, serial", so a test can compare with ""
// and still print what went wrong. Byte order, body length and fd count are left out because
// LibdbusView does not hold them.
std::string HeaderDifference(const bus::wire::Header& ours, const LibdbusView& theirs) {
  std::string diff;
  auto check = [&](const char* what, bool same) {
    if (!same) diff += std::string(diff.empty() ? "" : ", ") + what;
  };
  namespace flags = bus::wire::flags;
  check("type", static_cast<int>(ours.type) == theirs.type);
  check("no-reply flag", ((ours.flags & flags::kNoReplyExpected) != 0) == theirs.no_reply);
  check("no-auto-start flag", ((ours.flags & flags::kNoAutoStart) != 0) == theirs.no_auto_start);
  check("interactive flag", ((ours.flags & flags::kAllowInteractiveAuthorization) != 0) ==
                                theirs.allow_interactive_authorization);
  check("serial", ours.serial == theirs.serial);
  // Ours is an optional while libdbus uses 0 for none. The mapping is unambiguous, as D-Bus does
  // not allow 0 as a serial.
  check("reply serial", ours.reply_serial.value_or(0) == theirs.reply_serial);
  check("path", ours.path == theirs.path);
  check("interface", ours.interface == theirs.interface);
  check("member", ours.member == theirs.member);
  check("error name", ours.error_name == theirs.error_name);
  check("destination", ours.destination == theirs.destination);
  check("sender", ours.sender == theirs.sender);
  check("signature", ours.signature == theirs.signature);
  return diff;
}

std::string FieldReadingDifference(std::span<const std::uint8_t> bytes) {
  using bus::wire::FieldReading;
  const bus::Result<bus::wire::Header> straight = bus::wire::ParseHeader(bytes);
  const bus::Result<bus::wire::Header> walked = bus::wire::ParseHeader(bytes, FieldReading::kWalk);
  // When just one reading accepts, the text quotes the error of the one that refused.
  if (straight.ok() != walked.ok()) {
    return straight.ok() ? "only the straight reading accepts: " + walked.error().message
                         : "only the walk accepts: " + straight.error().message;
  }
  if (!straight.ok()) {
    // Both refused: they agree only if error name and message match, so refusing the same bytes
    // for different reasons counts as a difference.
    if (straight.error().name == walked.error().name &&
        straight.error().message == walked.error().message) {
      return "";
    }
    return "the errors differ: \"" + straight.error().message + "\" straight, \"" +
           walked.error().message + "\" walked";
  }
  // Both results hold a header here; the two checks above returned for every other combination.
  const bus::wire::Header& a = *straight;
  const bus::wire::Header& b = *walked;
  std::string diff;
  auto check = [&](const char* what, bool same) {
    if (!same) diff += std::string(diff.empty() ? "" : ", ") + what;
  };
  check("endian", a.endian == b.endian);
  check("type", a.type == b.type);
  check("flags", a.flags == b.flags);
  check("body length", a.body_length == b.body_length);
  check("serial", a.serial == b.serial);
  check("path", a.path == b.path);
  check("interface", a.interface == b.interface);
  check("member", a.member == b.member);
  check("error name", a.error_name == b.error_name);
  check("destination", a.destination == b.destination);
  check("sender", a.sender == b.sender);
  check("signature", a.signature == b.signature);
  check("reply serial", a.reply_serial == b.reply_serial);
  check("unix fds", a.unix_fds == b.unix_fds);
  check("body offset", a.body_offset == b.body_offset);
  return diff;
}

bus::Result<Value::List> ReadBody(std::span<const std::uint8_t> bytes,
                                  const bus::wire::Header& header,
                                  std::span<const bus::UnixFd> fds) {
  // The header must come from parsing these same bytes, since its offset, byte order and signature
  // steer the reader.
  bus::wire::Reader r(bytes, header.body_offset, header.endian, fds);
  Value::List values = r.ReadAll(header.signature);
  // ReadAll returns a plain list, so a failure shows only through failed().
  if (r.failed()) return bus::BusError::Failed("the reader failed");
  // The signature has to use up exactly the declared body: with offset 64 and length 10 the reader
  // must end at 74.
  if (r.position() != header.body_offset + header.body_length) {
    return bus::BusError::Failed("the reader stopped short of the body's end");
  }
  return values;
}

bus::Result<OurView> ParseAndRead(std::span<const std::uint8_t> bytes,
                                  std::span<const bus::UnixFd> fds) {
  // Parsing gets just the number of fds; the descriptors themselves matter when ReadBody meets an
  // 'h' value. The first error is returned unchanged.
  bus::Result<bus::wire::Header> h = bus::wire::ParseMessage(bytes, fds.size());
  if (!h) return h.error();
  bus::Result<Value::List> values = ReadBody(bytes, *h, fds);
  if (!values) return values.error();
  return OurView{*h, std::move(*values)};
}

std::vector<std::uint8_t> BuildMessage(bus::wire::OutgoingHeader h, const Value::List& values,
                                       Endian endian, std::vector<bus::UnixFd>* fds) {
  // Replaces any signature the caller set, so header and body cannot disagree.
  const std::string signature = bus::SignatureOf(values);
  h.signature = signature;
  bus::wire::Buffer out;
  const std::size_t start = bus::wire::BeginMessage(out, h, endian);
  bus::wire::Writer w(out, start, endian);
  for (const Value& v : values) w.Write(v);
  // This has to follow the writes: the writer knows how many fds it collected only after the last
  // value.
  bus::wire::FinishMessage(out, start, static_cast<std::uint32_t>(w.fds().size()));
  if (fds) *fds = w.fds();
  return std::vector<std::uint8_t>(out.data() + start, out.data() + out.size());
}

std::vector<std::uint8_t> BuildCall(const Value::List& values, Endian endian,
                                    std::vector<bus::UnixFd>* fds) {
  // Path and member are the fields D-Bus requires of a method call, and its serial must not be 0.
  bus::wire::OutgoingHeader h;
  h.serial = 1;
  h.path = "/";
  h.member = "M";
  return BuildMessage(h, values, endian, fds);
}

// Writes the fixed header, the field array, padding and the body, then patches the lengths.
// Offsets: byte order 0, type 1, flags 2, version 3, body length 4, serial 8, field array length
// 12.
std::vector<std::uint8_t> RawMessage::Build() const {
  bus::wire::Buffer out;
  bus::wire::Writer w(out, 0, endian);
  // endian_byte changes only this byte; the rest still follows endian, so a message can claim an
  // order it does not use.
  w.Byte(endian_byte ? endian_byte : static_cast<std::uint8_t>(endian));
  w.Byte(type);
  w.Byte(flags);
  w.Byte(version);
  w.Uint32(0);
  w.Uint32(serial);
  const bus::wire::Writer::ArrayStart array = w.BeginArray('(');
  for (const Field& f : fields) {
    w.BeginStruct();
    w.Byte(f.code);
    w.Signature(f.type);
    Put(w, f.value);
  }
  w.EndArray(array);
  std::vector<std::uint8_t> bytes(out.data(), out.data() + out.size());
  auto store32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // For 0x01020304 the first byte stored is 04 in little endian (shift 0) and 01 in big endian
      // (shift 24).
      const int shift = endian == Endian::kLittle ? 8 * i : 8 * (3 - i);
      bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
    }
  };
  // Patched after EndArray so that the override wins; the field bytes themselves stay as written.
  if (fields_length) store32(12, *fields_length);
  while (bytes.size() % 8 != 0) bytes.push_back(header_padding);
  // The loop above padded the header to a multiple of 8: 61 bytes grow by 3 to 64, and 64 stays
  // 64.
  const std::size_t body_at = bytes.size();
  bus::wire::Buffer body_out;
  body_out.AppendZeros(body_at);  // so that the body aligns as in the message
  bus::wire::Writer body_writer(body_out, 0, endian);
  Put(body_writer, body);
  // Skips the leading zeros, which served alignment only.
  bytes.insert(bytes.end(), body_out.data() + body_at, body_out.data() + body_out.size());
  store32(4, body_length ? *body_length : static_cast<std::uint32_t>(bytes.size() - body_at));
  return bytes;
}

// A signature has a one-byte length on the wire, while strings and object paths share a four-byte
// one, so only 'g' needs its own branch. The lambda keeps a copy of text because it runs later, in
// Build.
RawMessage::Field TextField(std::uint8_t code, char type_code, std::string text) {
  return RawMessage::Field{code, std::string(1, type_code),
                           [type_code, text](bus::wire::Writer& w) {
                             if (type_code == 'g') {
                               w.Signature(text);
                             } else {
                               w.String(text);
                             }
                           }};
}

RawMessage::Field Uint32Field(std::uint8_t code, std::uint32_t value) {
  return RawMessage::Field{code, "u", [value](bus::wire::Writer& w) { w.Uint32(value); }};
}

// Codes 1, 3 and 8 are D-Bus's PATH, MEMBER and SIGNATURE fields.
std::vector<RawMessage::Field> CallFields(const std::string& signature) {
  std::vector<RawMessage::Field> fields = {TextField(1, 'o', "/"), TextField(3, 's', "M")};
  if (!signature.empty()) fields.push_back(TextField(8, 'g', signature));
  return fields;
}

bool Equivalent(const Value& a, const Value& b) {
  // Once the signatures match, both values have the same type, so the accessors chosen by a's type
  // suit b too.
  if (a.signature() != b.signature()) return false;
  switch (a.type()) {
    // Comparing bits also tells 0.0 from -0.0, which == would not.
    case 'd':
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case 'h':
      return SameFile(a.as_fd(), b.as_fd());
    case 'a':
      // Byte arrays compare in one go. Other containers go through their children, because a
      // double or fd may sit at any depth.
      if (a.element_signature() == "y") return a.as_bytes() == b.as_bytes();
      [[fallthrough]];
    case '(':
    case '{':
    case 'v':
      return Equivalent(a.children(), b.children());
    default:
      return a == b;
  }
}

// Order counts, and the size check keeps b[i] in range. Two empty lists are equivalent.
bool Equivalent(const Value::List& a, const Value::List& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Equivalent(a[i], b[i])) return false;
  }
  return true;
}

// The span points into the caller's bytes without copying, so they must outlive it.
std::span<const std::uint8_t> AsBytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace wire_oracle
