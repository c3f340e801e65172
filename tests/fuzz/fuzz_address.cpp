// The text parsers of session bus discovery, on arbitrary bytes: the
// "dbus-session" file, the launcher's output, and address value escaping.
// Traps when a result disagrees with the text it came from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bus/transport/session_bus_address.h"

namespace {

constexpr std::string_view kSessionFilePrefix = "DBUS_SESSION_BUS_ADDRESS=";
constexpr std::string_view kLauncherParseError = "dbus: couldn't determine address of session bus";
constexpr std::string_view kUnescaped =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_/.\\*";
constexpr std::string_view kLowerHex = "0123456789abcdef";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The address is the rest of the content with only line ends cut off.
void CheckSessionFile(std::string_view text) {
  const std::optional<std::string> address = bus::ParseSessionFile(text);
  Check(address.has_value() == text.starts_with(kSessionFilePrefix));
  if (!address) return;
  const std::string_view rest = text.substr(kSessionFilePrefix.size());
  Check(rest.starts_with(*address));
  Check(address->empty() || (address->back() != '\r' && address->back() != '\n'));
  Check(rest.substr(address->size()).find_first_not_of("\r\n") == std::string_view::npos);
}

// Name and address are the text around the first "=", up to the first line
// feed; the parse fails exactly when no "=" comes before that line feed.
void CheckLauncherOutput(std::string_view text) {
  const auto parsed = bus::ParseLauncherOutput(text);
  const std::size_t equals = text.find('=');
  const std::size_t newline = text.find('\n');
  const bool parsable =
      equals != std::string_view::npos && newline != std::string_view::npos && equals < newline;
  Check(parsed.ok() == parsable);
  if (!parsed) {
    Check(parsed.error().message == kLauncherParseError);
    return;
  }
  const auto& [name, address] = *parsed;
  Check(name.find('=') == std::string::npos && name.find('\n') == std::string::npos);
  Check(address.find('\n') == std::string::npos);
  Check(text.starts_with(name + "=" + address + "\n"));
}

int HexDigit(char c) {
  const std::size_t i = kLowerHex.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// Only the unescaped set and lowercase %xx appear, every byte outside the
// set is escaped and no other, and unescaping gives the input back.
void CheckEscape(std::string_view text) {
  const std::string escaped = bus::EscapeAddressValue(text);
  std::string unescaped;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '%') {
      Check(kUnescaped.find(c) != std::string_view::npos);
      unescaped += c;
      continue;
    }
    Check(i + 2 < escaped.size());
    const int high = HexDigit(escaped[i + 1]);
    const int low = HexDigit(escaped[i + 2]);
    Check(high >= 0 && low >= 0);
    const char byte = static_cast<char>(high * 16 + low);
    Check(kUnescaped.find(byte) == std::string_view::npos);
    unescaped += byte;
    i += 2;
  }
  Check(unescaped == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSessionFile(text);
  CheckLauncherOutput(text);
  CheckEscape(text);
  return 0;
}
