// The member suite: prefill the store, then measure every member against
// the reference server answering the same call with the same reply.
#pragma once

#include <memory>
#include <vector>

#include "bench/options.h"
#include "tests/support/libdbus/client.h"

namespace bench {

/// One client on the bus at o.address; null, with the reason on stderr,
/// when the bus cannot be reached.
std::unique_ptr<libdbus::Client> Connect(const Options& o);

/// Connects the clients a run needs (the larger of the connection counts
/// and the prefill's); an empty vector, with the reason on stderr, when the
/// bus cannot be reached.
std::vector<std::unique_ptr<libdbus::Client>> ConnectClients(const Options& o, unsigned count);

/// Stores o.prefill items (ids 1..N) with CreateItem, reading the daemon's
/// RSS before, at each size of o.rss_at and at the end into o.memory_csv.
/// False on errors (said on stderr).
bool Prefill(const Options& o, const std::vector<std::unique_ptr<libdbus::Client>>& clients);

/// Prefill, then each selected member at each (connections, in-flight)
/// pair, rows into o.csv. Exit status: 0, 1 when it could not run, 3 when
/// calls failed.
int RunSuite(const Options& o);

}  // namespace bench
