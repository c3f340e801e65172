// Validity of the texts a message carries, as the D-Bus protocol defines
// it: UTF-8 strings, object paths, signatures, and the four kinds of
// name in the header.
#pragma once

#include <string_view>

namespace bus::wire {

/// Well-formed UTF-8 with no NUL byte: no overlong forms, no surrogates,
/// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
/// "/" or "/"-separated non-empty elements of [A-Za-z0-9_], no trailing "/".
bool IsValidObjectPath(std::string_view path);
/// Zero or more single complete types, at most 255 bytes, within the
/// nesting limits; dict entries only as array elements, with a basic key.
bool IsValidSignature(std::string_view signature);
/// Exactly one single complete type (what a variant may carry).
bool IsSingleCompleteType(std::string_view signature);
bool IsValidInterfaceName(std::string_view name);
bool IsValidMemberName(std::string_view name);
bool IsValidErrorName(std::string_view name);
/// Unique (":1.42") or well-known ("org.freedesktop.secrets").
bool IsValidBusName(std::string_view name);

}  // namespace bus::wire
