/*
 * Reads the open-files limits and writes them back with the soft raised to the hard.
 */
#include "util/open_files_limit.h"

#include <sys/resource.h>

namespace util {

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace util
