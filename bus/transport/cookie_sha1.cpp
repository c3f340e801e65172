#include "bus/transport/cookie_sha1.h"

#include <fcntl.h>
#include <nettle/sha1.h>
#include <string.h>  // NOLINT(modernize-deprecated-headers): explicit_bzero, which <cstring> lacks
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "bus/transport/errors.h"
#include "bus/transport/system_error.h"
#include "bus/transport/text.h"
#include "util/unique_fd.h"
#include "util/wiping_allocator.h"

namespace bus::transport {
namespace {

// Holds cookie bytes: wiped when freed, since a cookie lets anyone who has it
// authenticate as this user for as long as the server keeps it.
using WipedString = std::basic_string<char, std::char_traits<char>, util::WipingAllocator<char>>;

// A keyring file holds a few lines of about 70 bytes; anything near this is
// not one.
constexpr std::size_t kMaxCookieFileSize = 1 << 20;

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

// "Context names must be valid ASCII, nonzero length, and may not contain the
// characters slash, backslash, space, newline, carriage return, tab, or
// period."
bool ValidContext(std::string_view context) {
  if (context.empty()) return false;
  for (unsigned char c : context) {
    if (c == '\0' || c >= 0x80) return false;
    if (c == '/' || c == '\\' || c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '.') {
      return false;
    }
  }
  return true;
}

// A cookie id: "a non-negative integer", in decimal.
std::optional<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t space = text.find(' ');
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return fields;
    text.remove_prefix(space + 1);
  }
}

Result<WipedString> ReadCookieFile(int dir_fd, const std::string& path, std::string_view context) {
  util::UniqueFd fd(::openat(dir_fd, std::string(context).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AuthFailed("Cannot open cookie file " + path + ": " + ErrnoText(errno));
  WipedString content;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AuthFailed("Cannot read cookie file " + path + ": " + ErrnoText(errno));
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    if (content.size() > kMaxCookieFileSize) {
      ::explicit_bzero(chunk, sizeof chunk);
      return AuthFailed("Cookie file " + path + " is larger than " +
                        std::to_string(kMaxCookieFileSize) + " bytes");
    }
  }
  ::explicit_bzero(chunk, sizeof chunk);
  return content;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return BusError::Failed("Odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return BusError::Failed("Not a hex digit in '" + Printable(hex) + "'");
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

Result<std::string> ReadCookie(const std::string& keyring_dir, std::string_view context,
                               std::string_view id) {
  if (!ValidContext(context)) {
    return AuthFailed("Invalid cookie context name '" + Printable(context) + "'");
  }
  const auto wanted = ParseId(id);
  if (!wanted) return AuthFailed("Invalid cookie id '" + Printable(id) + "'");

  // The directory is opened once and its own mode checked, so the file read
  // below is the one in the directory that passed the check.
  util::UniqueFd dir(::open(keyring_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return AuthFailed("Cannot open keyring directory " + keyring_dir + ": " + ErrnoText(errno));
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    return AuthFailed("Cannot stat keyring directory " + keyring_dir + ": " + ErrnoText(errno));
  }
  // "This directory must not be readable or writable by other users. If it
  // is, clients and servers must ignore it."
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return AuthFailed("Keyring directory " + keyring_dir +
                      " is readable or writable by others (mode " + mode + "), so it is ignored");
  }

  const std::string path = keyring_dir + "/" + std::string(context);
  auto content = ReadCookieFile(dir.get(), path, context);
  if (!content) return content.error();

  // One cookie a line: "<id> <creation time> <hex cookie>". Lines that are not
  // of that form are passed over, so one bad line does not hide the others.
  std::string_view rest(content->data(), content->size());
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const auto fields = SplitSpaces(line);
    if (fields.size() != 3 || !ParseId(fields[1]) || fields[2].empty() || !IsHex(fields[2])) {
      continue;
    }
    if (ParseId(fields[0]) == wanted) return std::string(fields[2]);
  }
  return AuthFailed("No cookie with id " + std::string(id) + " in " + path);
}

Result<std::string> CookieResponse(const std::string& keyring_dir, std::string_view server_data,
                                   std::string_view client_challenge) {
  const auto fields = SplitSpaces(server_data);
  if (fields.size() != 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) {
    return AuthFailed("Malformed DBUS_COOKIE_SHA1 challenge '" + Printable(server_data) +
                      "' (expected '<context> <id> <challenge>')");
  }
  for (unsigned char c : fields[2]) {
    if (c < 0x21 || c >= 0x7f) {
      return AuthFailed("Malformed DBUS_COOKIE_SHA1 challenge '" + Printable(server_data) +
                        "' (the challenge is not printable ASCII)");
    }
  }
  auto cookie = ReadCookie(keyring_dir, fields[0], fields[1]);
  if (!cookie) return cookie.error();

  // sha1hex(server challenge ":" client challenge ":" cookie)
  WipedString composite;
  composite.append(fields[2]).append(":").append(client_challenge).append(":").append(*cookie);
  ::explicit_bzero(cookie->data(), cookie->size());
  sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, composite.size(), reinterpret_cast<const std::uint8_t*>(composite.data()));
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&sha, sizeof digest, digest);

  std::string answer(client_challenge);
  answer += ' ';
  answer += HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return HexEncode(answer);
}

}  // namespace bus::transport
