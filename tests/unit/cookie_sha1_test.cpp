// The DBUS_COOKIE_SHA1 keyring and answer, on temporary keyring directories.
#include "bus/transport/cookie_sha1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/keyring_home.h"

namespace bus::transport {
namespace {

using testing_support::KeyringHome;

// Doubles as the file name inside the keyring directory, since ReadCookie looks for the context
// there. The challenge strings further down spell the same name out, so a change here has to be
// made in them too.
constexpr char kContext[] = "org_freedesktop_general";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CookieSha1, HexRoundTrips) {
  // The last case passes its length, 4, because a std::string built from the bare literal would
  // stop at the leading zero byte and come out empty.
  const struct {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", ""},
      {"1000", "31303030"},  // the EXTERNAL example of the D-Bus protocol
      {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    auto decoded = HexDecode(c.hex);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.bytes);
  }
  // Decoding takes upper-case digits as well, although encoding yields only lower case, so this
  // case can't go in the round-trip table.
  auto upper = HexDecode("0AFF");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, std::string("\x0a\xff", 2));
  // "abc" fails for its odd length. The others have an even length, so only the check of each
  // character can reject them.
  for (const char* bad : {"abc", "zz", "0g", "0 ", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad).ok());
  }
}

TEST(CookieSha1, FindsTheCookieByIdAndPassesOverBadLines) {
  KeyringHome home;
  home.Write(kContext,
             "1 1700000000 aaaa\n"
             "not a cookie line\n"
             "2 1700000001 bbbb\n"
             "3 yesterday cccc\n"
             "4 1700000002 not-hex\n"
             "5 1700000003 ee ee\n"
             "\n"
             "10 1700000004 dddd");  // the last line has no line feed
  // Ids compare as numbers, so "010" finds the line that starts with 10. Ids 3, 4 and 5 do have
  // lines, but malformed ones, and must give the same error as 6, which has none.
  const struct {
    const char* id;
    const char* cookie;  // nullptr: not found
  } cases[] = {
      {"1", "aaaa"},  {"2", "bbbb"},  {"10", "dddd"}, {"010", "dddd"},
      {"3", nullptr}, {"4", nullptr}, {"5", nullptr}, {"6", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("id ") + c.id);
    auto cookie = ReadCookie(home.dir(), kContext, c.id);
    if (c.cookie != nullptr) {
      ASSERT_TRUE(cookie.ok()) << cookie.error().message;
      EXPECT_EQ(*cookie, c.cookie);
    } else {
      ASSERT_FALSE(cookie.ok());
      EXPECT_EQ(cookie.error().message,
                std::string("No cookie with id ") + c.id + " in " + home.dir() + "/" + kContext);
    }
  }
}

// Any read or write bit for group or others, mask 066, makes the keyring unusable, while execute
// bits alone do not: 0711 & 066 is 0, but 0740 & 066 is 040.
TEST(CookieSha1, RefusesAKeyringThatOthersCanReadOrWrite) {
  const struct {
    mode_t mode;
    bool usable;
  } cases[] = {
      {0700, true},  {0711, true},  {0500, true},  {0740, false}, {0720, false},
      {0704, false}, {0702, false}, {0755, false}, {0777, false}, {0770, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.mode);
    KeyringHome home(0700);
    home.Write(kContext, "7 1700000000 0123abcd\n");
    // The mode is set only after the cookie file is written, because 0500 takes away the owner's
    // right to create files in the directory. Using chmod also keeps the umask from altering the
    // mode under test.
    ASSERT_EQ(::chmod(home.dir().c_str(), c.mode), 0);
    auto cookie = ReadCookie(home.dir(), kContext, "7");
    EXPECT_EQ(cookie.ok(), c.usable) << (cookie.ok() ? *cookie : cookie.error().message);
    if (!c.usable) {
      EXPECT_TRUE(Contains(cookie.error().message, "readable or writable by others"))
          << cookie.error().message;
    }
    ::chmod(home.dir().c_str(), 0700);  // so that it can be removed
  }
}

// The contexts include one with an embedded NUL, built with length 3 so that it isn't cut to "a".
// A bad name or id has its own error, distinct from a failed lookup.
TEST(CookieSha1, RefusesBadContextNamesAndIds) {
  KeyringHome home;
  home.Write(kContext, "1 1700000000 aaaa\n");
  // "may not contain the characters slash, backslash, space, newline,
  // carriage return, tab, or period"; ASCII and not empty.
  for (const std::string& context :
       {std::string(""), std::string("a/b"), std::string("a\\b"), std::string("a b"),
        std::string("a\nb"), std::string("a\rb"), std::string("a\tb"), std::string("a.b"),
        std::string(".."), std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    SCOPED_TRACE("context '" + context + "'");
    auto cookie = ReadCookie(home.dir(), context, "1");
    ASSERT_FALSE(cookie.ok());
    EXPECT_TRUE(Contains(cookie.error().message, "Invalid cookie context name"))
        << cookie.error().message;
  }
  // The keyring does hold id 1, so a lenient parser that took "+1", " 1", "0x1" or the leading
  // digit of "1a" would find a cookie and fail the test. The long run of nines doesn't fit in 64
  // bits and must be refused, not wrapped or clamped.
  for (const char* id : {"", "-1", "+1", "1a", " 1", "0x1", "99999999999999999999999"}) {
    SCOPED_TRACE(std::string("id '") + id + "'");
    auto cookie = ReadCookie(home.dir(), kContext, id);
    ASSERT_FALSE(cookie.ok());
    EXPECT_TRUE(Contains(cookie.error().message, "Invalid cookie id")) << cookie.error().message;
  }
}

TEST(CookieSha1, FailsWithoutTheDirectoryOrTheFile) {
  KeyringHome home;
  auto no_file = ReadCookie(home.dir(), "other_context", "1");
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().message,
            "Cannot open cookie file " + home.dir() + "/other_context: No such file or directory");

  // The error names the directory and not the cookie file below it, so a missing keyring can be
  // told from a missing context.
  auto no_dir = ReadCookie(home.dir() + "/missing", kContext, "1");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message,
            "Cannot open keyring directory " + home.dir() + "/missing: No such file or directory");

  home.Write("plain_file", "");
  auto not_dir = ReadCookie(home.dir() + "/plain_file", kContext, "1");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_TRUE(Contains(not_dir.error().message, "Not a directory")) << not_dir.error().message;
}

// Recorded from libdbus's own client (dbus-send) answering a dbus-daemon:
// the keyring line, the server's decoded challenge, the client's challenge
// and the hex-decoded answer it sent.
TEST(CookieSha1, AnswersAsLibdbusDid) {
  KeyringHome home;
  home.Write(kContext, "2104631303 1797770309 178c0d9a65c46e7a35a0520bc22d08bd26786fc7a75f90b9\n");
  // The server data holds context, cookie id and server challenge, separated by single spaces. The
  // client challenge is passed in, not generated inside, which makes the answer reproducible.
  auto answer = CookieResponse(
      home.dir(), "org_freedesktop_general 2104631303 d5855137eecd50692ca850c7db70728e",
      "68e80c036eea02e5d64a77f45dc90f09");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto decoded = HexDecode(*answer);
  ASSERT_TRUE(decoded.ok());
  // The client challenge, a space, then the SHA-1 as 40 hex digits. The hash covers the server
  // challenge, client challenge and cookie joined by colons, so a change to any of the recorded
  // inputs changes it.
  EXPECT_EQ(*decoded, "68e80c036eea02e5d64a77f45dc90f09 1d6261e33732469d6bc8277d1c80abb254774436");
  // HexDecode accepts both cases, so the comparison above would miss upper-case output. Encoding
  // again and comparing catches it.
  EXPECT_EQ(*answer, HexEncode(*decoded));  // lower-case hex throughout
}

TEST(CookieSha1, RefusesMalformedServerData) {
  KeyringHome home;
  home.Write(kContext, "1 1700000000 aaaa\n");
  // The data must split into exactly three non-empty fields: a doubled space or a trailing one
  // leaves an empty field and is malformed. The last three cases split correctly and fail later,
  // with the same errors that ReadCookie gives for a bad context, a bad id and an absent cookie.
  const struct {
    std::string data;
    const char* text;
  } cases[] = {
      {"", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general 1", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general 1 abc extra", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general  1 abc", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general 1 ", "Malformed DBUS_COOKIE_SHA1 challenge"},
      {"org_freedesktop_general 1 ab\x01", "not printable ASCII"},
      {"org_freedesktop_general 1 ab\xc3\xa9", "not printable ASCII"},
      {"../etc 1 abc", "Invalid cookie context name"},
      {"org_freedesktop_general one abc", "Invalid cookie id"},
      {"org_freedesktop_general 2 abc", "No cookie with id 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("data '" + c.data + "'");
    // The client challenge is an arbitrary value, as each case has to fail before an answer is
    // made.
    auto answer = CookieResponse(home.dir(), c.data, "0123");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(Contains(answer.error().message, c.text)) << answer.error().message;
  }
}

}  // namespace
}  // namespace bus::transport
