// Opening the socket an address entry names.
#pragma once

#include <string>

#include "bus/result.h"
#include "bus/transport/address_list.h"
#include "util/unique_fd.h"

namespace bus::transport {

struct Socket {
  util::UniqueFd fd;
  /// A unix socket: it can carry fds and EXTERNAL can prove who we are.
  bool is_unix = false;
};

/// Connects a blocking, close-on-exec stream socket for entry:
///   unix:path=...      a socket file
///   unix:abstract=...  a socket in the abstract namespace
///   tcp:host=...,port=...[,family=ipv4|ipv6]
///   nonce-tcp:host=...,port=...[,family=...],noncefile=...
///     as tcp, then the 16 bytes of the nonce file are sent first.
/// Other transports and entries missing a required key fail with a text
/// that says so; a refused connect fails with the system's own text, for
/// example "Failed to connect to socket /x: No such file or directory".
Result<Socket> Connect(const AddressEntry& entry);

/// How error texts name the place that entry points at: the socket path,
/// "@name" for an abstract socket, "host:port" ("[host]:port" for an IPv6
/// literal); "transport:" for anything else.
std::string DescribeEndpoint(const AddressEntry& entry);

}  // namespace bus::transport
