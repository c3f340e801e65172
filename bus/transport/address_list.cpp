#include "bus/transport/address_list.h"

#include <cstdio>

#include "bus/transport/errors.h"
#include "bus/transport/text.h"

// The splitting follows dbus_parse_address, checked case by case against it:
// ";" ends an entry and "," a key=value pair, so one trailing ";" or "," is
// allowed but an empty entry or pair anywhere else is an error; the
// transport is everything before the entry's first ":" and the key
// everything before the pair's first "=", both taken as they are (neither
// is unescaped nor checked). Only values are unescaped. Where libdbus keeps
// the first of two equal keys, a repeated key is an error here.

namespace bus::transport {
namespace {

bool OptionallyEscaped(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

// A byte as an error text shows it: printable ASCII as itself, the rest as hex.
std::string ShowByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", c);
  return text;
}

BusError EntryError(std::string_view entry, const std::string& fault) {
  return BadAddress(fault + " in D-Bus address '" + std::string(entry) + "'");
}

Result<std::string> Unescape(std::string_view entry, std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '%') {
      if (value.size() - i < 3) {
        return EntryError(entry, "'%' not followed by two hex digits");
      }
      const int high = HexDigitValue(value[i + 1]);
      const int low = HexDigitValue(value[i + 2]);
      if (high < 0 || low < 0) return EntryError(entry, "'%' followed by a non-hex digit");
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (OptionallyEscaped(c)) {
      out += static_cast<char>(c);
    } else {
      return EntryError(entry, "unescaped " + ShowByte(c) + " (it must be written as %xx)");
    }
  }
  return out;
}

Result<AddressEntry> ParseEntry(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return EntryError(entry, "no ':' after the transport");
  AddressEntry parsed;
  parsed.transport = std::string(entry.substr(0, colon));
  std::string_view pairs = entry.substr(colon + 1);
  while (!pairs.empty()) {
    const std::size_t comma = pairs.find(',');
    const std::string_view pair = pairs.substr(0, comma);
    pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) {
      return EntryError(entry, std::string("'").append(pair).append("' is not key=value"));
    }
    std::string key(pair.substr(0, equals));
    if (parsed.Find(key)) return EntryError(entry, "repeated key '" + key + "'");
    auto value = Unescape(entry, pair.substr(equals + 1));
    if (!value) return value.error();
    parsed.keys.emplace_back(std::move(key), std::move(*value));
  }
  return parsed;
}

}  // namespace

std::optional<std::string_view> AddressEntry::Find(std::string_view key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<std::vector<AddressEntry>> ParseAddressList(std::string_view address) {
  if (address.empty()) return BadAddress("Empty D-Bus address");
  std::vector<AddressEntry> entries;
  for (std::string_view rest = address; !rest.empty();) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view text = rest.substr(0, semicolon);
    if (text.empty())
      return BadAddress("Empty entry in D-Bus address '" + std::string(address) + "'");
    auto entry = ParseEntry(text);
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  }
  return entries;
}

}  // namespace bus::transport
