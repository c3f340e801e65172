// Filling the daemon's store before a load test.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

/// Stores items {"app": "load", "id": i} for i in [0, count) over four
/// connections to address, 256 calls deep each; the number of calls that
/// failed.
std::size_t FillStore(const std::string& address, std::size_t count);

}  // namespace testing_support
