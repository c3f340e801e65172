// Questions to the bus daemon about who owns a name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/libdbus/client.h"

namespace bench {

/// The pid owning name, or nothing when the name has no owner.
std::optional<pid_t> OwnerPid(libdbus::Client& client, const std::string& name);

/// Waits up to timeout_ms until name is owned, by pid when pid is not 0;
/// says why on stderr when it is not.
bool WaitForOwner(libdbus::Client& client, const std::string& name, pid_t pid,
                  int timeout_ms = 10000);

}  // namespace bench
