/*
 * Wraps single bus and daemon calls, checking each reply's shape before reading it, so that a
 * failed call becomes a value the test can compare instead of a bad access.
 */
#include "tests/support/bus_fixture/queries.h"

#include <thread>

namespace testing_support {

std::optional<bool> NameHasOwner(libdbus::Client& client, const std::string& name) {
  CallResult r = client.Call(BusDaemonCall("NameHasOwner", {Value::String(name)}), 5000);
  if (!r.ok() || r->size() != 1 || (*r)[0].type() != 'b') return std::nullopt;
  return (*r)[0].as_bool();
}

std::optional<pid_t> NameOwnerPid(libdbus::Client& client, const std::string& name) {
  CallResult r =
      client.Call(BusDaemonCall("GetConnectionUnixProcessID", {Value::String(name)}), 5000);
  if (!r.ok() || r->size() != 1 || (*r)[0].type() != 'u') return std::nullopt;
  return static_cast<pid_t>((*r)[0].as_uint32());
}

bool WaitForNameOwner(libdbus::Client& client, const std::string& name, bool owned,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Compares an optional with a bool: nullopt equals neither, so a failed query is not taken for
    // "no owner" and polling goes on.
    if (NameHasOwner(client, name) == owned) return true;
    // Checked after the query, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DaemonAnswers(libdbus::Client& client) {
  CallResult r = client.Call(ServiceCall("ReadAlias", {Value::String(kDefaultAlias)}), 10000);
  return r.ok() && *r == Value::List{Value::ObjectPath(kDefaultAliasPath)};
}

std::vector<std::string> SearchCollection(libdbus::Client& client, const Value& query) {
  CallResult r = client.Call(CollectionCall("SearchItems", {query}));
  // Returned in place of paths, so a comparison with the expected list fails and shows the error.
  if (!r.ok() || r->size() != 1) return {"(failed: " + ToText(r) + ")"};
  return Strings((*r)[0]);
}

}  // namespace testing_support
