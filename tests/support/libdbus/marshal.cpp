/*
 * Converts between Values and libdbus message bodies by walking both as trees. Reading recurses
 * between ReadAll, which takes a sequence, and ReadValue, which takes one item and opens
 * containers. Writing goes through a Writer, which recurses the same way between Append and
 * AppendContainer and checks each value before libdbus sees it. AppendArgs validates the signature
 * of each top-level value first, then uses one Writer for the whole body, and stops at the first
 * failure.
 */
#include "tests/support/libdbus/marshal.h"

#include <unistd.h>

#include "tests/support/libdbus/handles.h"

namespace libdbus {

using bus::BusError;
using bus::Result;
using bus::SignatureOf;
using bus::Unit;
using bus::UnixFd;
using bus::Value;

namespace {

// T must have the size libdbus stores for the type, since it writes through an untyped pointer: a
// boolean needs the four-byte dbus_bool_t, not bool. For text, T is a pointer into the message,
// valid only while the message lives.
template <class T>
T GetBasic(DBusMessageIter* it) {
  T v{};
  dbus_message_iter_get_basic(it, &v);
  return v;
}

Value ReadValue(DBusMessageIter* it);

Value::List ReadAll(DBusMessageIter* it) {
  Value::List out;
  // DBUS_TYPE_INVALID marks the end of the current level, so the same loop serves a message body,
  // an array, a struct and a dict entry. An empty level gives an empty list.
  while (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID) {
    out.push_back(ReadValue(it));
    dbus_message_iter_next(it);
  }
  return out;
}

Value ReadValue(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_BYTE:
      return Value::Byte(GetBasic<unsigned char>(it));
    case DBUS_TYPE_BOOLEAN:
      return Value::Bool(GetBasic<dbus_bool_t>(it) != 0);
    case DBUS_TYPE_INT16:
      return Value::Int16(GetBasic<dbus_int16_t>(it));
    case DBUS_TYPE_UINT16:
      return Value::Uint16(GetBasic<dbus_uint16_t>(it));
    case DBUS_TYPE_INT32:
      return Value::Int32(GetBasic<dbus_int32_t>(it));
    case DBUS_TYPE_UINT32:
      return Value::Uint32(GetBasic<dbus_uint32_t>(it));
    case DBUS_TYPE_INT64:
      return Value::Int64(GetBasic<dbus_int64_t>(it));
    case DBUS_TYPE_UINT64:
      return Value::Uint64(GetBasic<dbus_uint64_t>(it));
    case DBUS_TYPE_DOUBLE:
      return Value::Double(GetBasic<double>(it));
    case DBUS_TYPE_STRING:
      return Value::String(GetBasic<const char*>(it));
    case DBUS_TYPE_OBJECT_PATH:
      return Value::ObjectPath(GetBasic<const char*>(it));
    case DBUS_TYPE_SIGNATURE:
      return Value::Signature(GetBasic<const char*>(it));
    case DBUS_TYPE_UNIX_FD:
      // libdbus hands out a fresh duplicate that we now own.
      return Value::Fd(UnixFd(GetBasic<int>(it)));
    case DBUS_TYPE_ARRAY: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      // Bytes are fetched as one block instead of one Value per element. An empty array leaves n
      // at 0 and gives empty Bytes.
      if (dbus_message_iter_get_element_type(it) == DBUS_TYPE_BYTE) {
        const unsigned char* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&sub, &data, &n);
        return Value::ByteArray(Value::Bytes(data, data + n));
      }
      // A basic element type is a single character known from the iterator, so an empty array of
      // strings still comes back with element signature "s".
      const int element = dbus_message_iter_get_element_type(it);
      Value::List elements = ReadAll(&sub);
      if (dbus_type_is_basic(element)) {
        return Value::Array(std::string(1, static_cast<char>(element)), std::move(elements));
      }
      // For containers the type code alone is not enough, as it does not tell one struct from
      // another, so the full signature is taken from the first element. It is copied before the
      // elements are moved.
      if (!elements.empty()) {
        std::string sig = elements.front().signature();
        return Value::Array(std::move(sig), std::move(elements));
      }
      // An empty array of containers: only the iterator knows the signature.
      DbusString sig(dbus_message_iter_get_signature(it));
      // The iterator gives the signature of the whole array, and skipping its first character
      // leaves the element's: "a(si)" becomes "(si)".
      return Value::Array(std::string(sig.get() + 1), std::move(elements));
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      return Value::Struct(ReadAll(&sub));
    }
    case DBUS_TYPE_DICT_ENTRY: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      Value::List kv = ReadAll(&sub);
      // A dict entry in a valid message holds exactly a key and a value; at() would throw if
      // either were absent.
      return Value::DictEntry(std::move(kv.at(0)), std::move(kv.at(1)));
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      // A variant holds exactly one value, so one ReadValue is enough and no loop is needed.
      return Value::Variant(ReadValue(&sub));
    }
    default:
      return Value();
  }
}

// Appends Values to a message and keeps the reason for the first failure. The depth count and the
// error belong to one body, so each message needs a Writer of its own. After a failure the message
// is incomplete and the Writer is not to be used further.
class Writer {
 public:
  explicit Writer(bool allow_fds) : allow_fds_(allow_fds) {}

  // Appends v at it; on failure sets error_ and returns false.
  bool Append(DBusMessageIter* it, const Value& v) {
    switch (v.type()) {
      case 'y':
        return PutBasic<unsigned char>(it, DBUS_TYPE_BYTE, v.as_byte());
      case 'b':
        return PutBasic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, v.as_bool() ? TRUE : FALSE);
      case 'n':
        return PutBasic<dbus_int16_t>(it, DBUS_TYPE_INT16, v.as_int16());
      case 'q':
        return PutBasic<dbus_uint16_t>(it, DBUS_TYPE_UINT16, v.as_uint16());
      case 'i':
        return PutBasic<dbus_int32_t>(it, DBUS_TYPE_INT32, v.as_int32());
      case 'u':
        return PutBasic<dbus_uint32_t>(it, DBUS_TYPE_UINT32, v.as_uint32());
      case 'x':
        return PutBasic<dbus_int64_t>(it, DBUS_TYPE_INT64, v.as_int64());
      case 't':
        return PutBasic<dbus_uint64_t>(it, DBUS_TYPE_UINT64, v.as_uint64());
      case 'd':
        return PutBasic<double>(it, DBUS_TYPE_DOUBLE, v.as_double());
      case 's':
        if (!ValidText(v.as_string())) return Fail("invalid UTF-8 in string");
        return BasicString(it, DBUS_TYPE_STRING, v.as_string());
      case 'o':
        if (!ValidText(v.as_string()) || !dbus_validate_path(v.as_string().c_str(), nullptr)) {
          return Fail("invalid object path \"" + Printable(v.as_string()) + "\"");
        }
        return BasicString(it, DBUS_TYPE_OBJECT_PATH, v.as_string());
      case 'g':
        if (!ValidText(v.as_string()) || !dbus_signature_validate(v.as_string().c_str(), nullptr)) {
          return Fail("invalid signature \"" + Printable(v.as_string()) + "\"");
        }
        return BasicString(it, DBUS_TYPE_SIGNATURE, v.as_string());
      case 'h': {
        if (!allow_fds_) return Fail("unix fd on a transport that cannot carry fds");
        const int fd = v.as_fd().get();
        if (fd < 0) return Fail("invalid unix fd");
        // libdbus duplicates the descriptor while appending, so the Value keeps ownership of its
        // own.
        return PutBasic<int>(it, DBUS_TYPE_UNIX_FD, fd);
      }
      case 'a':
        return AppendArray(it, v);
      case '(':
        // libdbus wants a null contained signature for structs and dict entries, as it works their
        // types out from the members appended. The enclosing array, variant or top-level value has
        // already had its signature validated, which covers these too.
        return AppendContainer(it, DBUS_TYPE_STRUCT, nullptr, v.children());
      case '{':
        return AppendContainer(it, DBUS_TYPE_DICT_ENTRY, nullptr, v.children());
      case 'v': {
        const std::string& inner = v.inner().signature();
        // A variant's content is not visible in the outer signature, which shows just "v", so it
        // has to be validated here. Exactly one complete type passes: "ai" does, "ii" and an empty
        // signature do not.
        if (!dbus_signature_validate_single(inner.c_str(), nullptr)) {
          return Fail("invalid variant signature \"" + Printable(inner) + "\"");
        }
        return AppendContainer(it, DBUS_TYPE_VARIANT, inner.c_str(), v.children());
      }
      default:
        return Fail("value of unknown type \"" + Printable(v.signature()) + "\"");
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool AppendArray(DBusMessageIter* it, const Value& v) {
    // The element signature is copied so that it is NUL-terminated for the C calls below.
    std::string element(v.element_signature());
    if (!dbus_signature_validate_single(v.signature().c_str(), nullptr)) {
      return Fail("invalid array signature \"" + Printable(v.signature()) + "\"");
    }
    if (element == "y") {
      const Value::Bytes& bytes = v.as_bytes();
      // libdbus aborts on a fixed array over the limit.
      if (bytes.size() > DBUS_MAXIMUM_ARRAY_LENGTH) return Fail("array exceeds 64 MiB");
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub)) return Oom();
      const unsigned char* data = bytes.data();
      bool ok = dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data,
                                                     static_cast<int>(bytes.size()));
      // The close comes first in the condition so that the container is closed even when appending
      // the bytes failed.
      if (!dbus_message_iter_close_container(it, &sub) || !ok) return Oom();
      return true;
    }
    // The array is opened with one element signature that every child has to match; an object path
    // in an array of "s" is refused here, before anything is written.
    for (const Value& e : v.children()) {
      if (e.signature() != element) return Fail("array element of the wrong type");
    }
    return AppendContainer(it, DBUS_TYPE_ARRAY, element.c_str(), v.children());
  }

  bool AppendContainer(DBusMessageIter* it, int type, const char* contained,
                       const Value::List& children) {
    // Containers nest at most 64 deep, variants included; libdbus builds
    // deeper ones, which no peer accepts.
    if (depth_ == 2 * DBUS_MAXIMUM_TYPE_RECURSION_DEPTH) return Fail("containers nested too deep");
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(it, type, contained, &sub)) return Oom();
    // Counts the containers open around the children. With 64 open, a child that is itself a
    // container is refused on entry, while a basic value still fits.
    ++depth_;
    bool ok = true;
    for (const Value& c : children) {
      if (!Append(&sub, c)) {
        ok = false;
        break;
      }
    }
    // Lowered before the result is looked at, so that the count is right on the failure path too.
    --depth_;
    if (!ok) {
      // An open container must be either closed or abandoned. As false travels up, each enclosing
      // level abandons its own in turn.
      dbus_message_iter_abandon_container(it, &sub);
      return false;
    }
    if (!dbus_message_iter_close_container(it, &sub)) return Oom();
    return true;
  }

  // x as libdbus's type T for the type code: the writing twin of GetBasic.
  template <class T>
  bool PutBasic(DBusMessageIter* it, int type, T x) {
    // libdbus takes the address of the value, which for text means the address of a char pointer;
    // x is a local copy that provides one.
    return dbus_message_iter_append_basic(it, type, &x) ? true : Oom();
  }

  bool BasicString(DBusMessageIter* it, int type, const std::string& s) {
    return PutBasic<const char*>(it, type, s.c_str());
  }

  // libdbus strings are NUL-terminated UTF-8 without NUL inside.
  static bool ValidText(const std::string& s) {
    return s.find('\0') == std::string::npos && dbus_validate_utf8(s.c_str(), nullptr);
  }

  // Keeps the drop report readable and free of control bytes.
  static std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 200)) {
      unsigned char u = static_cast<unsigned char>(c);
      out += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return out;
  }

  bool Fail(std::string why) {
    // The first reason is kept, as it is the one closest to the cause.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool Oom() { return Fail("out of memory"); }

  bool allow_fds_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Value::List ReadArgs(DBusMessage* msg) {
  DBusMessageIter it;
  // Initialising fails when the message has no arguments, which is an empty list and not an error.
  if (!dbus_message_iter_init(msg, &it)) return {};
  return ReadAll(&it);
}

Result<Unit> AppendArgs(DBusMessage* msg, const Value::List& values, bool allow_fds) {
  DBusMessageIter it;
  dbus_message_iter_init_append(msg, &it);
  // libdbus loops forever appending past the longest body signature.
  if (SignatureOf(values).size() > DBUS_MAXIMUM_SIGNATURE_LENGTH) {
    return BusError::Failed("body signature longer than 255");
  }
  Writer w(allow_fds);
  for (const Value& v : values) {
    // The whole signature is checked before any part is written. This refuses what Append would
    // not notice by itself, such as an empty struct "()" or a dict entry outside an array.
    if (!dbus_signature_validate_single(v.signature().c_str(), nullptr)) {
      return BusError::Failed("invalid signature of a reply value");
    }
    if (!w.Append(&it, v)) return BusError::Failed(w.error());
  }
  return Unit{};
}

Result<Value::List> ReplyValues(DBusMessage* reply) {
  Value::List values = ReadArgs(reply);
  if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) return values;
  std::string message;
  // An error without arguments, or whose first one is not a string, gives an empty message and
  // keeps its name.
  if (!values.empty() && values[0].type() == 's') message = values[0].as_string();
  return BusError{dbus_message_get_error_name(reply), message};
}

}  // namespace libdbus
