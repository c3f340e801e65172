// The machine identity Peer.GetMachineId answers.
#pragma once

#include <string>

namespace bus {

/// The D-Bus machine id: the first line of /var/lib/dbus/machine-id, else
/// of /etc/machine-id, when it is 32 lower-case hex digits; "" when neither
/// holds one.
std::string LocalMachineId();

}  // namespace bus
