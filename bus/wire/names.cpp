#include "bus/wire/names.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "bus/wire/limits.h"
#include "bus/wire/signature.h"

namespace bus::wire {
namespace {

// What each byte may be in a name or path, looked up: every header name
// and path passes through here.
constexpr std::uint8_t kLetter = 1;  // [A-Za-z_], which may start an element
constexpr std::uint8_t kDigit = 2;
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  t['_'] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  return t;
}();

std::uint8_t ClassOf(char c) { return kCharClass[static_cast<unsigned char>(c)]; }
bool CanStartElement(char c) { return ClassOf(c) == kLetter; }  // a letter or _
bool IsAsciiDigit(char c) { return ClassOf(c) == kDigit; }
// [A-Za-z0-9_]: what object path elements and names are made of.
bool IsNameChar(char c) { return ClassOf(c) != 0; }

// Interface and error names: two or more '.'-separated elements of
// [A-Za-z0-9_], none empty or starting with a digit.
bool IsDottedName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  bool at_element_start = true;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      if (at_element_start) return false;
      ++dots;
      at_element_start = true;
    } else if (at_element_start ? CanStartElement(c) : IsNameChar(c)) {
      at_element_start = false;
    } else {
      return false;
    }
  }
  return dots > 0 && !at_element_start;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t kLowBits = 0x0101010101010101;

}  // namespace

// By hand: no well-kept library checks UTF-8 this strictly and this fast
// (the text of every string in every message passes through here). Plain
// ASCII goes eight bytes at a time.
bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & kHighBits) == 0) {
        if (((w - kLowBits) & ~w & kHighBits) != 0) return false;  // a NUL byte
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    // The ranges of the second byte exclude overlong forms (C0, C1, E0 80-9F,
    // F0 80-8F), surrogates (ED A0-BF) and code points above U+10FFFF (F4
    // 90-BF, F5-FF).
    std::size_t length;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (c < 0xC2 || c >= 0xF5) return false;
    if (c < 0xE0) {
      length = 2;
    } else if (c < 0xF0) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool IsValidObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/' ? previous == '/' : !IsNameChar(c)) return false;
    previous = c;
  }
  return true;
}

bool IsValidSignature(std::string_view signature) {
  if (signature.size() > kMaxSignatureBytes) return false;
  while (!signature.empty()) {
    const std::size_t n = CompleteTypeLength(signature);
    if (n == 0) return false;
    signature.remove_prefix(n);
  }
  return true;
}

bool IsSingleCompleteType(std::string_view signature) {
  return !signature.empty() && signature.size() <= kMaxSignatureBytes &&
         CompleteTypeLength(signature) == signature.size();
}

bool IsValidInterfaceName(std::string_view name) { return IsDottedName(name); }

bool IsValidMemberName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || IsAsciiDigit(name[0])) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsValidErrorName(std::string_view name) { return IsDottedName(name); }

// Elements of [A-Za-z0-9_-], separated by '.'; only a unique name's may
// start with a digit. A well-known name has two elements or more. For a
// unique name we follow libdbus, which is laxer than the D-Bus protocol
// there (":" and ":1" pass): after the ':' it wants only
// that no element but the first is empty.
bool IsValidBusName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const bool unique = name[0] == ':';
  if (unique) name.remove_prefix(1);
  bool at_element_start = true;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      if (at_element_start && (dots > 0 || !unique)) return false;
      ++dots;
      at_element_start = true;
    } else if (IsNameChar(c) || c == '-') {
      if (at_element_start && !unique && IsAsciiDigit(c)) return false;
      at_element_start = false;
    } else {
      return false;
    }
  }
  if (unique) return dots == 0 || !at_element_start;
  return dots > 0 && !at_element_start;
}

}  // namespace bus::wire
