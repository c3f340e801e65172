// The system's own text for an errno value, safe to call from any thread.
#pragma once

#include <string.h>  // NOLINT(modernize-deprecated-headers): GNU strerror_r, not in <cstring>

#include <string>

namespace bus::transport {

inline std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace bus::transport
