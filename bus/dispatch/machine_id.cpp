/*
 * Tries two files in order and takes the first whose opening line passes the hex check, so an
 * unreadable or malformed one falls through to the next.
 */
#include "bus/dispatch/machine_id.h"

#include <fstream>

namespace bus {
namespace {

bool IsMachineId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string LocalMachineId() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && IsMachineId(line)) return line;
  }
  return {};
}

}  // namespace bus
