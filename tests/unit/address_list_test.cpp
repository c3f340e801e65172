// ParseAddressList against libdbus's dbus_parse_address on the same text.
#include "bus/transport/address_list.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/libdbus/handles.h"

namespace bus::transport {
namespace {

using libdbus::ScopedError;

using Keys = std::vector<std::pair<std::string, std::string>>;

// What one entry should parse to: values already unescaped, keys in the order they stand in the
// address, since comparing vectors makes order count.
struct ExpectedEntry {
  std::string transport;
  Keys keys;
};

// One address with the expected outcome; entries stays empty for an address that must be refused.
struct Case {
  const char* address;
  bool ok;
  std::vector<ExpectedEntry> entries;  // when ok
  // False where we differ from libdbus on purpose; the comment says how.
  bool libdbus_agrees = true;
};

// Each row is checked against our parser, and against libdbus too unless its last member is false.
const Case kCases[] = {
    {"unix:path=/tmp/dbus-test", true, {{"unix", {{"path", "/tmp/dbus-test"}}}}},
    {"unix:path=/tmp/dbus-test;unix:path=/tmp/dbus-test2",
     true,
     {{"unix", {{"path", "/tmp/dbus-test"}}}, {"unix", {{"path", "/tmp/dbus-test2"}}}}},
    {"tcp:host=127.0.0.1,port=4242,family=ipv4",
     true,
     {{"tcp", {{"host", "127.0.0.1"}, {"port", "4242"}, {"family", "ipv4"}}}}},
    {"nonce-tcp:host=localhost,port=1,noncefile=/tmp/n%20x",
     true,
     {{"nonce-tcp", {{"host", "localhost"}, {"port", "1"}, {"noncefile", "/tmp/n x"}}}}},
    {"unix:path=/a,guid=0123456789abcdef0123456789abcdef",
     true,
     {{"unix", {{"path", "/a"}, {"guid", "0123456789abcdef0123456789abcdef"}}}}},
    // Empty parts: one trailing ";" or "," is allowed, nothing else.
    {"", false, {}},
    {";", false, {}},
    {"unix:path=/a;", true, {{"unix", {{"path", "/a"}}}}},
    {";unix:path=/a", false, {}},
    {"unix:path=/a;;unix:path=/b", false, {}},
    {"unix:path=/a,", true, {{"unix", {{"path", "/a"}}}}},
    {"unix:,path=/a", false, {}},
    {"unix:path=/a,,x=1", false, {}},
    {"unix:,", false, {}},
    {"unix:", true, {{"unix", {}}}},
    {":path=/a", true, {{"", {{"path", "/a"}}}}},
    // Entries and pairs without their separators.
    {"unix", false, {}},
    {"unix:path=/a;b", false, {}},
    {"unix:path", false, {}},
    {"unix:=a", false, {}},
    {"unix:path=", false, {}},
    // %-escapes, in either case; one digit or a non-hex digit is an error.
    {"unix:path=%41%4a%4A", true, {{"unix", {{"path", "AJJ"}}}}},
    {"unix:path=%2f%2F", true, {{"unix", {{"path", "//"}}}}},
    {"unix:path=a%2cb%3bc%3dd", true, {{"unix", {{"path", "a,b;c=d"}}}}},
    {"unix:path=%2", false, {}},
    {"unix:path=a%", false, {}},
    {"unix:path=%zz", false, {}},
    {"unix:path=%2z", false, {}},
    // The optionally-escaped bytes [-0-9A-Za-z_/.\*] may stand unescaped;
    // every other byte must not.
    {"unix:path=Az09-_/.\\*", true, {{"unix", {{"path", "Az09-_/.\\*"}}}}},
    {"unix:path=a b", false, {}},
    {"unix:path=a~b", false, {}},
    {"unix:path=a=b", false, {}},
    {"unix:path=a:b", false, {}},
    {"tcp:host=a:b", false, {}},
    {"unix:path=a\tb", false, {}},
    {"unix:path=\xc3\xa9", false, {}},
    {"unix:path=a%7eb", true, {{"unix", {{"path", "a~b"}}}}},
    // Transport and key are taken as they are: not unescaped, not checked.
    {"UNIX:path=a", true, {{"UNIX", {{"path", "a"}}}}},
    {"u:n:path=a", true, {{"u", {{"n:path", "a"}}}}},
    {"unix:p%61th=x", true, {{"unix", {{"p%61th", "x"}}}}},
    {"unix:pa th=x", true, {{"unix", {{"pa th", "x"}}}}},
    {"uni%78:path=a", true, {{"uni%78", {{"path", "a"}}}}},
    {"x y:path=a", true, {{"x y", {{"path", "a"}}}}},
    // libdbus keeps the first of two equal keys; one entry naming two
    // sockets is refused here instead.
    {"unix:path=/a,path=/b", false, {}, false},
    // libdbus's values are C strings that end at an escaped nul; ours keep
    // every byte (Connect refuses a value holding a nul).
    {"unix:path=%00x", true, {{"unix", {{"path", std::string("\0x", 2)}}}}, false},
};

// One call frees the whole array and its entries. unique_ptr skips the deleter for null, so a
// failed parse frees nothing.
struct EntriesFree {
  void operator()(DBusAddressEntry** entries) const { dbus_address_entries_free(entries); }
};

// Checks our parser against the table first, then libdbus against the table and against our
// result. A row therefore fails both when we drift from libdbus and when the table itself is wrong
// about libdbus.
TEST(AddressList, ParsesAsLibdbusDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("address '") + c.address + "'");
    auto ours = ParseAddressList(c.address);
    // An ASSERT ends the whole test rather than this row, and it guards the accesses to ours
    // below.
    ASSERT_EQ(ours.ok(), c.ok) << (ours.ok() ? "parsed" : ours.error().message);
    if (!ours.ok()) {
      // Only the error name is checked here; ErrorsNameTheFaultAndTheEntry looks at the wording.
      EXPECT_EQ(ours.error().name, "org.freedesktop.DBus.Error.BadAddress");
    } else {
      ASSERT_EQ(ours->size(), c.entries.size());
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ((*ours)[i].transport, c.entries[i].transport) << "entry " << i;
        EXPECT_EQ((*ours)[i].keys, c.entries[i].keys) << "entry " << i;
      }
    }
    if (!c.libdbus_agrees) continue;

    DBusAddressEntry** raw = nullptr;
    int count = 0;
    ScopedError error;
    const bool libdbus_ok = dbus_parse_address(c.address, &raw, &count, error.get());
    // raw is taken over only after a successful parse. The strings libdbus returns below belong to
    // these entries, so they are used before the iteration ends; a failing ASSERT still frees the
    // array.
    std::unique_ptr<DBusAddressEntry*, EntriesFree> theirs(libdbus_ok ? raw : nullptr);
    ASSERT_EQ(libdbus_ok, c.ok) << "libdbus: " << (libdbus_ok ? "parsed" : error.message());
    if (!libdbus_ok) continue;
    // Reaching this line means c.ok is true, and ours matched it above, so ours holds a list.
    ASSERT_EQ(static_cast<std::size_t>(count), ours->size());
    for (int i = 0; i < count; ++i) {
      // What we call the transport, libdbus calls the method.
      EXPECT_STREQ(dbus_address_entry_get_method(raw[i]), (*ours)[i].transport.c_str());
      // libdbus looks values up by key and has no call that lists keys, so the loop walks ours,
      // which were already compared with the table in full.
      for (const auto& [key, value] : (*ours)[i].keys) {
        const char* theirs_value = dbus_address_entry_get_value(raw[i], key.c_str());
        // A missing key gives null, which must not reach the string comparison below.
        ASSERT_NE(theirs_value, nullptr) << "key " << key;
        EXPECT_EQ(theirs_value, value) << "key " << key;
      }
    }
  }
}

// An absent key gives nullopt rather than an empty string, and keys match by exact case, so "Port"
// does not find "port".
TEST(AddressList, FindGivesTheValueOrNothing) {
  auto entries = ParseAddressList("tcp:host=localhost,port=1");
  ASSERT_TRUE(entries.ok());
  // A successful parse yields at least one entry here, so front() is valid; an empty address is
  // refused instead.
  const AddressEntry& entry = entries->front();
  EXPECT_EQ(entry.Find("port"), "1");
  EXPECT_EQ(entry.Find("host"), "localhost");
  EXPECT_EQ(entry.Find("family"), std::nullopt);
  EXPECT_EQ(entry.Find("Port"), std::nullopt);
}

// The text is searched for within the message, so a row may give the whole message or only its
// telling part. A printable byte is quoted as it is, such as ' ', while a tab appears as 0x09.
TEST(AddressList, ErrorsNameTheFaultAndTheEntry) {
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"", "Empty D-Bus address"},
      {"unix:path=/a;;tcp:port=1", "Empty entry in D-Bus address 'unix:path=/a;;tcp:port=1'"},
      {"unix", "no ':' after the transport in D-Bus address 'unix'"},
      {"unix:path", "'path' is not key=value in D-Bus address 'unix:path'"},
      {"unix:path=a b",
       "unescaped ' ' (it must be written as %xx) in D-Bus address 'unix:path=a b'"},
      {"unix:path=a\tb", "unescaped 0x09"},
      {"unix:path=%4", "'%' not followed by two hex digits"},
      {"unix:path=%4g", "'%' followed by a non-hex digit"},
      {"unix:path=/a,path=/b", "repeated key 'path'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = ParseAddressList(c.address);
    // error() is read next, so an address that parsed has to stop the test here.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message.find(c.text), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace bus::transport
