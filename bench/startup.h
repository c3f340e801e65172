// Start-up time of a program: from fork to the first line on its standard
// output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct StartupTimes {
  std::vector<std::int64_t> ns;  // one per successful run, sorted
  unsigned failures = 0;         // runs that ended without a line
};

/// Starts each program (no arguments) runs times, in turn so that drift in
/// the machine's load touches all alike; times its first line, then stops it
/// with SIGTERM if it is still running and reaps it. A run that ends without
/// a line (the bus had not yet released a name the previous run held, say)
/// is retried a few times. One result per program, in order.
std::vector<StartupTimes> TimeStartups(const std::vector<std::string>& programs, unsigned runs);

}  // namespace bench
