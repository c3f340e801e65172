/*
 * Turns bus values, errors and replies into text for test output. PrintTo switches on a value's
 * type code and recurses into containers, while ToText runs the same PrintTo into a string stream.
 * The reply overload calls ToText for its list, so the code in the two namespaces leans on each
 * other.
 */
#include "tests/support/printers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace bus {
namespace {

// Text, object paths and signatures between double quotes, with every byte
// outside printable ASCII escaped, so that what a test shows is what the
// value holds, whatever it holds.
void PrintQuoted(const std::string& text, std::ostream& os) {
  os << '"';
  for (unsigned char c : text) {
    // Escaping the backslash as well keeps a literal backslash followed by n distinct from a
    // newline.
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c == '\n') {
      os << "\\n";
    } else if (c == '\t') {
      os << "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      os << c;
    } else {
      // Room for four characters and the terminating null: byte 0x07 becomes \x07. c must stay
      // unsigned, since a negative char would be widened to ffffff.. and cut off.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      os << escaped;
    }
  }
  os << '"';
}

// The shortest text that reads back as the same double; NaNs with their bits,
// since tests tell NaNs apart by them.
void PrintDouble(double d, std::ostream& os) {
  if (std::isnan(d)) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "nan(0x%016llx)",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    os << bits;
    return;
  }
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room.
  // It writes no terminating null, hence the write by length.
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, d);
  os.write(text, r.ptr - text);
}

// The separator goes before each child but the first, so an empty container prints nothing here. A
// dict entry passes ": " and reads {s"a": i:1}.
void PrintChildren(const Value& v, const char* separator, std::ostream& os) {
  const char* before = "";
  for (const Value& child : v.children()) {
    os << before;
    PrintTo(child, &os);
    before = separator;
  }
}

}  // namespace

void PrintTo(const Value& v, std::ostream* os) {
  switch (v.type()) {
    case '\0':
      *os << "<invalid>";
      return;
    // Widened to unsigned because a stream would print a byte as a character: 65 shows as y:65,
    // not y:A.
    case 'y':
      *os << "y:" << unsigned{v.as_byte()};
      return;
    case 'b':
      *os << "b:" << (v.as_bool() ? "true" : "false");
      return;
    case 'n':
      *os << "n:" << v.as_int16();
      return;
    case 'q':
      *os << "q:" << v.as_uint16();
      return;
    case 'i':
      *os << "i:" << v.as_int32();
      return;
    case 'u':
      *os << "u:" << v.as_uint32();
      return;
    case 'x':
      *os << "x:" << v.as_int64();
      return;
    case 't':
      *os << "t:" << v.as_uint64();
      return;
    case 'd':
      *os << "d:";
      PrintDouble(v.as_double(), *os);
      return;
    case 'h':
      *os << "h:fd " << v.as_fd().get();
      return;
    case 's':
    case 'o':
    case 'g':
      *os << v.type();
      PrintQuoted(v.as_string(), *os);
      return;
    case 'v':
      *os << "v<";
      PrintTo(v.inner(), os);
      *os << '>';
      return;
    case '(':
      *os << '(';
      PrintChildren(v, ", ", *os);
      *os << ')';
      return;
    case '{':
      *os << '{';
      PrintChildren(v, ": ", *os);
      *os << '}';
      return;
    default:
      break;
  }
  // Must come before the general form below, which would print each byte's value.
  if (v.signature() == "ay") {
    *os << "ay<" << v.array_size() << " bytes>";
    return;
  }
  *os << v.signature() << '[';
  // The signature in front tells empty arrays apart: as[] and ai[] have no elements to show their
  // type.
  PrintChildren(v, ", ", *os);
  *os << ']';
}

void PrintTo(const BusError& e, std::ostream* os) {
  *os << e.name << ' ';
  PrintQuoted(e.message, *os);
}

void PrintTo(const Result<Value::List>& reply, std::ostream* os) {
  if (!reply.ok()) {
    *os << "error ";
    PrintTo(reply.error(), os);
    return;
  }
  *os << "reply (" << testing_support::ToText(*reply) << ')';
}

}  // namespace bus

namespace testing_support {
namespace {

template <class T>
std::string Printed(const T& x) {
  std::ostringstream os;
  bus::PrintTo(x, &os);
  return os.str();
}

}  // namespace

std::string ToText(const bus::Value& value) { return Printed(value); }

std::string ToText(const bus::Value::List& values) {
  std::string out;
  // An empty out marks the first value. This works because PrintTo writes at least one character
  // for every value, even an invalid one.
  for (const bus::Value& v : values) out += (out.empty() ? "" : ", ") + ToText(v);
  return out;
}

std::string ToText(const bus::BusError& error) { return Printed(error); }

std::string ToText(const bus::Result<bus::Value::List>& reply) { return Printed(reply); }

}  // namespace testing_support
