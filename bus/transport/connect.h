// From an address to an authenticated stream that carries messages.
#pragma once

#include <string>
#include <string_view>

#include "bus/result.h"
#include "bus/transport/sasl.h"
#include "util/unique_fd.h"

namespace bus::transport {

struct Stream {
  util::UniqueFd fd;  // blocking; the caller may make it non-blocking
  bool unix_fds = false;
  std::string guid;
};

/// Tries each entry of the ";"-separated address in order: connect, then
/// authenticate; the first entry that gets through both wins. An entry that
/// has a guid key takes only the server with that guid. When none does,
/// fails with the last entry's error text.
Result<Stream> Open(std::string_view address, const AuthOptions& options = CurrentUserAuth());

}  // namespace bus::transport
