// Server addresses as the D-Bus protocol writes them:
// "transport:key=value,key=value;transport:..." with values %-escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/result.h"

namespace bus::transport {

/// One entry of an address list, with its values unescaped.
struct AddressEntry {
  std::string transport;  // "unix", "tcp", "nonce-tcp", ...
  std::vector<std::pair<std::string, std::string>> keys;

  /// The value of key, or nullopt when the entry has none.
  std::optional<std::string_view> Find(std::string_view key) const;
};

/// Splits a ";"-separated list into entries and unescapes their values.
/// Fails with a text naming the fault for a malformed list (an empty list or
/// entry, an entry without ":", a key without "=" or value, a bad %-escape,
/// an unescaped byte outside [-0-9A-Za-z_/.\*], a repeated key).
Result<std::vector<AddressEntry>> ParseAddressList(std::string_view address);

}  // namespace bus::transport
