#include "util/confine/confinement.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace confine {
namespace {

// Whether step, run in a child first, returns there rather than getting
// the child killed. A filter already in place may kill on a call it does
// not list: a systemd unit's SystemCallFilter= without
// SystemCallErrorNumber= does, and @system-service lists neither seccomp
// nor Landlock's calls. The child is a copy of this single-threaded
// process, and leaves by _exit, so nothing of ours runs twice.
bool SurvivesInChild(void (*step)()) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    step();
    ::_exit(0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status);
}

void LandlockStep() { RestrictPathsWithLandlock(); }
void SeccompStep() { InstallSeccompFilter(); }

}  // namespace

bool SetNoNewPrivs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

Confinement ConfineServing() {
  Confinement c;
  // 2: a filter is loaded already, which may kill rather than refuse.
  const bool filtered = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2;
  auto safe = [filtered](void (*step)()) { return !filtered || SurvivesInChild(step); };
  c.no_new_privs = SetNoNewPrivs();
  if (!c.no_new_privs) return c;  // neither Landlock nor seccomp without it
  if (safe(LandlockStep)) c.landlock_abi = RestrictPathsWithLandlock();
  if (safe(SeccompStep)) c.seccomp = InstallSeccompFilter();
  return c;
}

}  // namespace confine
