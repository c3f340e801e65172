// Questions a test asks the bus and the daemon while it runs: who owns a
// name, whether the daemon still answers, what a search finds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/calls.h"
#include "tests/support/libdbus/client.h"

namespace testing_support {

/// Whether the bus says `name` has an owner; nullopt when it cannot be asked.
std::optional<bool> NameHasOwner(libdbus::Client& client, const std::string& name);

/// The pid of the process that owns `name`; nullopt when none does.
std::optional<pid_t> NameOwnerPid(libdbus::Client& client, const std::string& name);

/// Polls the bus until `name` has an owner (`owned`) or none (`!owned`).
bool WaitForNameOwner(libdbus::Client& client, const std::string& name, bool owned,
                      std::chrono::milliseconds timeout);

/// Whether the daemon answers a plain call as it should: ReadAlias("default").
bool DaemonAnswers(libdbus::Client& client);

/// The paths the default collection's SearchItems finds for `query`; one
/// "(failed: ...)" entry when the call fails.
std::vector<std::string> SearchCollection(libdbus::Client& client, const Value& query);

}  // namespace testing_support
