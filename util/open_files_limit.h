// The limit on the files this process may hold open.
#pragma once

namespace util {

/// Raises the soft limit on open files to the hard limit, where it is lower;
/// left as it was where the system refuses.
void RaiseOpenFilesLimit();

}  // namespace util
