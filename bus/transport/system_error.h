// The system's own text for an errno value, safe to call from any thread.
#pragma once

#include <string>
#include <system_error>

namespace bus::transport {

/// std::system_category() formats through strerror_r, so no other thread's
/// call can change the text under us (as strerror's shared buffer can).
inline std::string ErrnoText(int error) { return std::system_category().message(error); }

}  // namespace bus::transport
