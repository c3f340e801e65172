// The DBUS_COOKIE_SHA1 mechanism's computation and its keyring, apart from
// any socket so that both can be tested on their own.
#pragma once

#include <string>
#include <string_view>

#include "bus/result.h"

namespace bus::transport {

/// The cookie with this id in context's file of the keyring directory
/// (home + "/.dbus-keyrings"). Fails when the directory is readable or
/// writable by group or others (the D-Bus protocol has clients ignore such
/// a keyring), when the context name is not allowed, or when no line has
/// the id.
Result<std::string> ReadCookie(const std::string& keyring_dir, std::string_view context,
                               std::string_view id);

/// The client's answer to the server's decoded challenge line
/// "<context> <id> <server challenge>": the hex-encoded
/// "<client challenge> <sha1 hex of server:client:cookie>". client_challenge
/// is the client's own random text (hex).
Result<std::string> CookieResponse(const std::string& keyring_dir, std::string_view server_data,
                                   std::string_view client_challenge);

/// Lower-case hex of bytes, and back (nullopt-like failure on odd length or
/// a non-hex digit).
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace bus::transport
