/*
 * Asks the bus daemon which process is behind a name, once or until a deadline. The waiting form
 * polls with the single query and reports its last answer on failure.
 */
#include "bench/bus_queries.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace bench {

std::optional<pid_t> OwnerPid(libdbus::Client& client, const std::string& name) {
  auto r = client.Call({"org.freedesktop.DBus",
                        "/org/freedesktop/DBus",
                        "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID",
                        {bus::Value::String(name)}},
                       5000);
  // The error reply for a name without an owner, a failed call and a reply of another shape all
  // read as no owner.
  if (!r.ok() || r->size() != 1 || r->front().type() != 'u') return std::nullopt;
  return static_cast<pid_t>(r->front().as_uint32());
}

bool WaitForOwner(libdbus::Client& client, const std::string& name, pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<pid_t> owner = OwnerPid(client, name);
    if (owner && (pid == 0 || *owner == pid)) return true;
    // Checked after the query, so a timeout of 0 still asks once.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (owner) {
        std::fprintf(stderr, "memsecretd-bench: %s is owned by pid %d, not %d\n", name.c_str(),
                     static_cast<int>(*owner), static_cast<int>(pid));
      } else {
        std::fprintf(stderr, "memsecretd-bench: nobody owns %s\n", name.c_str());
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bench
