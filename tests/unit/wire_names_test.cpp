// The validity of names, paths, signatures and UTF-8: tables of cases with
// the expected answer, checked against libdbus's own validators too, and a
// randomized comparison with them.
#include "bus/wire/names.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cases.h"

namespace bus::wire {
namespace {

using OurValidator = bool (*)(std::string_view);
using TheirValidator = dbus_bool_t (*)(const char*, DBusError*);

// Text is a std::string so that it can hold a NUL: std::string("/a\0b", 4) keeps all four bytes,
// where a plain literal would end at "/a".
struct Case {
  std::string text;
  bool valid;
};

// libdbus reads C strings, so texts with a NUL byte are ours alone.
void CheckTable(const std::vector<Case>& cases, OurValidator ours, TheirValidator theirs) {
  // Each case is an expectation, not an assertion, so one wrong answer does not hide the cases
  // after it.
  for (const Case& c : cases) {
    // The byte count tells apart texts that look alike when printed, such as one with an embedded
    // NUL or one of 255 letters beside one of 256.
    SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(ours(c.text), c.valid);
    // Through c_str() libdbus would see "/a\0b" as "/a" and accept it, while the table expects
    // false for the whole text.
    if (c.text.find('\0') == std::string::npos) {
      // The null DBusError tells libdbus to drop the details of a refusal. Comparing with 0 turns
      // its integer dbus_bool_t into a bool that can be matched with valid.
      EXPECT_EQ(theirs(c.text.c_str(), nullptr) != 0, c.valid)
          << "libdbus disagrees with the table";
    }
  }
}

// The part may be several characters: Repeat("a{s", 2) gives "a{sa{s". The caller adds the
// matching closers, and n = 0 gives an empty string.
std::string Repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// 255 bytes: "a." then 253 letters.
// Appended, not "a." + std::string(...): GCC 12 at -O3 wrongly warns
// (-Wrestrict) about that concatenation.
const std::string k255 = std::string("a.").append(253, 'b');
// 2 + 254 = 256 bytes, one over the limit. It differs from k255 only in length, so nothing but the
// length rule can refuse it. Both must stay defined above kDottedNames, which copies them while
// the globals of this file are initialized in order.
const std::string k256 = std::string("a.").append(254, 'b');

// The root "/" is the one path that may end in a slash. Elsewhere a slash must be followed by an
// element of ASCII letters, digits or underscores, and here an element may begin with a digit.
TEST(WireNames, ObjectPaths) {
  CheckTable(
      {
          {"/", true},
          {"/a", true},
          {"/a/b", true},
          {"/_", true},
          {"/0", true},
          {"/A_1/b2/C3", true},
          {"/org/freedesktop/secrets/collection/default/1", true},
          {std::string("/").append(1000, 'x'), true},  // paths may be of any length
          {"", false},
          {"a", false},
          {"a/b", false},
          {"//", false},
          {"/a/", false},
          {"/a//b", false},
          {"/a-b", false},
          {"/a.b", false},
          {"/a b", false},
          {"/\xc3\xa9", false},
          {" /", false},
          {std::string("/a\0b", 4), false},
      },
      IsValidObjectPath, dbus_validate_path);
}

// One case a line, as in the other tables.
// clang-format off
const std::vector<Case> kDottedNames = {
    {"a.b", true},
    {"org.freedesktop.DBus", true},
    {"_a._b", true},
    {"a.b.c.d", true},
    {"A1.b2_", true},
    {"a._7_zip", true},
    {k255, true},
    {"", false},
    {"a", false},
    {".a", false},
    {"a.", false},
    {"a..b", false},
    {"1a.b", false},
    {"a.1b", false},
    {"a-b.c", false},
    {"a.b-c", false},
    {":1.2", false},
    {"a.b/", false},
    {"a.b c", false},
    {"\xc3\xa9.b", false},
    {k256, false},
    {std::string("a.b\0c", 5), false},
};
// clang-format on

TEST(WireNames, InterfaceNames) {
  // The table is shared with the error names, so a case added for one is demanded of both. Names
  // that only a bus name may have, such as "a-b.c" and ":1.2", are refused here.
  CheckTable(kDottedNames, IsValidInterfaceName, dbus_validate_interface);
}

// Error names follow the rules of interface names.
TEST(WireNames, ErrorNames) {
  CheckTable(kDottedNames, IsValidErrorName, dbus_validate_error_name);
}

// A member is a single element, so a dot is refused, and a digit may not come first. The pair of
// 255 and 256 letters fixes the length limit from both sides.
TEST(WireNames, MemberNames) {
  CheckTable(
      {
          {"a", true},
          {"_", true},
          {"GetSecrets", true},
          {"a1_B", true},
          {std::string(255, 'm'), true},
          {"", false},
          {"1a", false},
          {"a.b", false},
          {"a-b", false},
          {"a b", false},
          {"\xc3\xa9", false},
          {std::string(256, 'm'), false},
      },
      IsValidMemberName, dbus_validate_member);
}

// A leading colon changes the rules: elements may then begin with a digit, so ":1.2" passes while
// "1a.b" does not. Hyphens are allowed in both kinds. The colon counts towards the length: 1 + 252
// + 2 = 255 bytes is the longest unique name tried.
TEST(WireNames, BusNames) {
  CheckTable(
      {
          {":1.2", true},
          {":1.2.3", true},
          {":a.b", true},
          {":1-2.3_4", true},
          {":-.-", true},
          {"a.b", true},
          {"a-b.c-d", true},
          {"-a.b", true},
          {"org.freedesktop.secrets", true},
          {"_a.b", true},
          {k255, true},
          {std::string(":").append(252, '1').append(".2"), true},
          // libdbus asks less of unique names than the D-Bus protocol
          // does: no second element, and the first may be empty.
          {":", true},
          {":1", true},
          {":.1", true},
          {"", false},
          {":.", false},
          {":..1", false},
          {":1..2", false},
          {":1.", false},
          {"a", false},
          {".a.b", false},
          {"a..b", false},
          {"a.b.", false},
          {"1a.b", false},
          {"a.1b", false},
          {"a.b!", false},
          {"a.b:c", false},
          {"::1.2", false},
          {k256, false},
      },
      IsValidBusName, dbus_validate_bus_name);
}

// The nesting cases stay below 255 bytes, so depth alone decides them: 33 dict entries take 33 * 3
// + 1 + 33 = 133 bytes. A run of arrays starts again inside a struct or dict entry, which is why
// 32 + 32 around a "(" pass, while 33 in a row inside "{s" fail.
TEST(WireNames, Signatures) {
  CheckTable(
      {
          {"", true},
          {"i", true},
          {"ii", true},
          {"ybnqiuxtdsogvh", true},
          {"a{sv}", true},
          {"(i)", true},
          {"a(ii)", true},
          {"aai", true},
          {"av", true},
          {"a{s(ii)}", true},
          {"a{sa{sa{si}}}", true},
          {"a{hs}a{ds}a{gs}a{os}", true},
          {"a{sv}(oayays)b", true},
          {Repeat("a", 32) + "i", true},
          {Repeat("(", 32) + "i" + Repeat(")", 32), true},
          {Repeat("a", 32) + Repeat("(", 32) + "i" + Repeat(")", 32), true},
          // libdbus counts arrays only in a row, and dict entries apart
          // from structs.
          {Repeat("a", 32) + "(" + Repeat("a", 32) + "i)", true},
          {Repeat("a{s", 32) + "i" + Repeat("}", 32), true},
          {Repeat("(", 32) + "a{si}" + Repeat(")", 32), true},
          {Repeat("a{s", 32) + Repeat("(", 32) + "i" + Repeat(")", 32) + Repeat("}", 32), true},
          {std::string(255, 'i'), true},
          {"a", false},
          {"aa", false},
          {"(", false},
          {")", false},
          {"()", false},
          {"(i", false},
          {"i)", false},
          {"(ii))", false},
          {"a)", false},
          {"(a)", false},
          {"a{}", false},
          {"a{s}", false},
          {"a{sss}", false},
          {"{ss}", false},
          {"({ss})", false},
          {"a{vs}", false},
          {"a{(i)s}", false},
          {"a{ais}", false},
          {"a{si}}", false},
          {"a{s)", false},
          {"a(s}", false},
          {"r", false},
          {"e", false},
          {"m", false},
          {"*", false},
          {"?", false},
          {"@", false},
          {"&", false},
          {"^", false},
          {"z", false},
          {Repeat("a", 33) + "i", false},
          {Repeat("(", 33) + "i" + Repeat(")", 33), false},
          {Repeat("a{s", 33) + "i" + Repeat("}", 33), false},
          {Repeat("a", 32) + "{s" + Repeat("a", 33) + "i}", false},
          {std::string(256, 'i'), false},
          {std::string("i\0i", 3), false},
      },
      IsValidSignature, dbus_signature_validate);
}

// This is narrower than a valid signature: "" and "ii" pass as signatures but fail here, since
// exactly one complete type must use up the whole text.
TEST(WireNames, SingleCompleteTypes) {
  CheckTable(
      {
          {"i", true},
          {"v", true},
          {"a{sv}", true},
          {"(oayays)", true},
          {"aaai", true},
          {Repeat("a", 32) + "i", true},
          {"", false},
          {"ii", false},
          {"(i)(i)", false},
          {"a{sv}i", false},
          {"a", false},
          {"{sv}", false},
          {Repeat("a", 33) + "i", false},
      },
      IsSingleCompleteType, dbus_signature_validate_single);
}

// Several cases sit around an eight-byte boundary: a two-byte form right after eight ASCII bytes,
// a lead byte cut short as the eighth byte, and a NUL as the ninth of sixteen.
TEST(WireNames, Utf8) {
  // Two literals are split on purpose. A hex escape takes every hex digit that follows, so "\xa9"
  // joined to "12345678" would be one oversized escape, and "\0" joined to "1234567" would be read
  // as the octal escape \012.
  CheckTable(
      {
          {"", true},
          {"plain ASCII, longer than one word of eight bytes", true},
          {"\x7f", true},
          {"\xc2\x80", true},          // smallest two-byte form
          {"\xc3\xa9", true},          // é
          {"\xdf\xbf", true},          // U+07FF
          {"\xe0\xa0\x80", true},      // smallest three-byte form
          {"\xe2\x82\xac", true},      // €
          {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
          {"\xee\x80\x80", true},      // U+E000, above them
          {"\xef\xb7\x90", true},      // U+FDD0, a noncharacter (allowed)
          {"\xef\xbf\xbe", true},      // U+FFFE, a noncharacter (allowed)
          {"\xf0\x90\x80\x80", true},  // smallest four-byte form
          {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
          {"12345678\xc3\xa9"
           "12345678",
           true},
          {"\x80", false},
          {"\xbf", false},
          {"\xc0\x80", false},  // overlong NUL
          {"\xc1\xbf", false},
          {"\xe0\x80\x80", false},
          {"\xe0\x9f\xbf", false},
          {"\xf0\x80\x80\x80", false},
          {"\xf0\x8f\xbf\xbf", false},
          {"\xed\xa0\x80", false},  // surrogates
          {"\xed\xbf\xbf", false},
          {"\xf4\x90\x80\x80", false},  // above U+10FFFF
          {"\xf5\x80\x80\x80", false},
          {"\xf8\x88\x80\x80\x80", false},
          {"\xfe", false},
          {"\xff", false},
          {"\xc3", false},  // cut short
          {"\xe2\x82", false},
          {"\xf0\x90\x80", false},
          {"\xc3\x28", false},
          {"\xe2\x28\xac", false},
          {"\xe2\x82\x28", false},
          {"1234567\xc3", false},
          {std::string("a\0b", 3), false},
          {std::string("12345678\0"
                       "1234567",
                       16),
           false},
      },
      IsValidUtf8, dbus_validate_utf8);
}

// Random texts from alphabets that reach each rule, ours against libdbus.
struct RandomCase {
  const char* name;
  OurValidator ours;
  TheirValidator theirs;
  // Characters are drawn evenly by position, so repeating one makes it likelier: in "//ab_9.-" a
  // slash comes up 2 times in 8. It must not be empty or hold a NUL.
  std::string alphabet;
  // Inclusive, and lengths start at 0, so the empty text is tried as well.
  std::size_t max_length;
};

class WireNamesRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(WireNamesRandom, AgreesWithLibdbus) {
  const RandomCase& c = GetParam();
  // The seed is fixed, so a failure comes back on the next run with the same standard library.
  std::mt19937 rng(12345);
  // Both bounds are inclusive, hence size() - 1; for an empty alphabet that would wrap round to a
  // huge index.
  std::uniform_int_distribution<std::size_t> pick(0, c.alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, c.max_length);
  int valid = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text(length(rng), ' ');
    for (char& ch : text) ch = c.alphabet[pick(rng)];
    const bool ours = c.ours(text);
    valid += ours;
    // An assertion, so the loop stops at the first disagreement instead of reporting up to 200000
    // of them.
    ASSERT_EQ(ours, c.theirs(text.c_str(), nullptr) != 0) << "\"" << text << "\"";
  }
  // The alphabets are meant to reach both answers often.
  EXPECT_GT(valid, 1000);
  // With the check above, this demands at least 1001 accepted and 1001 refused texts out of
  // 200000.
  EXPECT_LT(valid, 199000);
}

// Short lengths and repeated characters keep valid texts common enough for the lower bound. For
// "...ab_9-:" and lengths 0 to 7, about 25000 texts have three characters, and 1 in 27 of those
// has the form of "a.b", which gives some 926 valid ones before longer texts are counted.
INSTANTIATE_TEST_SUITE_P(
    Validators, WireNamesRandom,
    ::testing::Values(
        RandomCase{"Path", IsValidObjectPath, dbus_validate_path, "//ab_9.-", 8},
        RandomCase{"Interface", IsValidInterfaceName, dbus_validate_interface, "...ab_9-:", 7},
        RandomCase{"ErrorName", IsValidErrorName, dbus_validate_error_name, "...ab_9-:", 7},
        RandomCase{"Member", IsValidMemberName, dbus_validate_member, "abZ_09.-", 4},
        RandomCase{"BusName", IsValidBusName, dbus_validate_bus_name, "::..ab_9-!", 7},
        RandomCase{"Signature", IsValidSignature, dbus_signature_validate, "aaa(){}sivyx", 8},
        RandomCase{"SingleType", IsSingleCompleteType, dbus_signature_validate_single,
                   "aaa(){}sivy", 7},
        RandomCase{"Utf8", IsValidUtf8, dbus_validate_utf8,
                   "ab\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff",
                   6}),
    testing_support::CaseName<RandomCase>);

// Random nested types near the nesting limits, then mutated by one byte:
// random strings of a few bytes never get there.
std::string RandomType(std::mt19937& rng, int budget) {
  std::uniform_int_distribution<int> kind(0, 9);
  // A spent budget forces a basic type, which ends the recursion.
  const int k = budget <= 0 ? 9 : kind(rng);
  std::string s;
  if (k <= 2) {
    s = "a";
    s += RandomType(rng, budget - 1);
  } else if (k <= 4) {
    s = "(";
    const int fields = std::uniform_int_distribution<int>(1, 2)(rng);
    // A second field gets 8 less than the first, so wide structs do not double the size at each
    // level: with a budget of 20 the fields get 19 and 11.
    for (int i = 0; i < fields; ++i) s += RandomType(rng, budget - 1 - i * 8);
    s += ")";
  } else if (k == 5) {
    // The key is fixed to a basic type, as a dict entry requires. The result is thus one complete
    // type by grammar, and only its depth or length can make it invalid.
    s = "a{s";
    s += RandomType(rng, budget - 1);
    s += "}";
  } else if (k == 6) {
    s = "v";
  } else {
    s = std::string(1, "ysiuxdog"[std::uniform_int_distribution<int>(0, 7)(rng)]);
  }
  return s;
}

TEST(WireNames, DeepSignaturesAgreeWithLibdbus) {
  std::mt19937 rng(777);
  const std::string mutations = "a(){}isv";
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string sig = RandomType(rng, std::uniform_int_distribution<int>(20, 70)(rng));
    // The cut is above 255, so signatures of 256 to 300 bytes remain to test the length limit.
    if (sig.size() > 300) continue;
    // Even rounds keep the generated type as it is; odd rounds change one byte of it.
    if (i % 2 == 1 && !sig.empty()) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, sig.size() - 1)(rng);
      // The index range 0 to 7 matches the eight characters of mutations, so the two must change
      // together.
      const char c = mutations[std::uniform_int_distribution<std::size_t>(0, 7)(rng)];
      // Only odd i arrive here, so i % 6 is 1, 3 or 5, and the default case is 5. Replacing may
      // pick the same character and change nothing.
      switch (i % 6) {
        case 1:
          sig[at] = c;
          break;
        case 3:
          sig.insert(sig.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          // Erasing from a one-letter type leaves "", which is a valid signature but not a single
          // type.
          sig.erase(at, 1);
          break;
      }
    }
    valid += IsValidSignature(sig);
    ASSERT_EQ(IsValidSignature(sig), dbus_signature_validate(sig.c_str(), nullptr) != 0) << sig;
    // Checked apart from the signature because a mutation can split them: inserting "i" before "s"
    // gives "is", two complete types.
    ASSERT_EQ(IsSingleCompleteType(sig), dbus_signature_validate_single(sig.c_str(), nullptr) != 0)
        << sig;
  }
  // Guards against a generator that yields almost nothing valid, where agreement would only mean
  // that both sides refuse.
  EXPECT_GT(valid, 1000);
}

}  // namespace
}  // namespace bus::wire
