// A private connection to a message bus, and serving an object table on it.
//
// One I/O thread owns every libdbus call on the connection: it polls the
// connection's sockets and an eventfd, dispatches incoming messages, and
// sends every reply. Method calls run on the I/O thread itself when a single
// call arrives and nothing else is in flight (no hand-off to pay for);
// otherwise the whole batch of one dispatch round goes to a bounded worker
// pool in one hand-off, and workers hand results back in batches, waking the
// I/O thread only while it sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus/object_table.h"
#include "bus/result.h"

namespace bus {

/// The D-Bus machine id of this machine, or "" when it cannot be read.
std::string LocalMachineId();

struct ServeOptions {
  /// Worker threads; 0 picks one per core (at least 2, at most 16).
  unsigned workers = 0;
};

class Connection {
 public:
  /// Opens address (a ";"-separated list, tried in order), authenticates and
  /// says Hello. Never arms libdbus's exit-on-disconnect.
  static Result<std::unique_ptr<Connection>> Open(const std::string& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The bus's "RequestName"; returns the bus's reply code.
  Result<std::uint32_t> RequestName(const std::string& name, std::uint32_t flags);

  /// Serves table on a thread of its own until the bus goes away; then the
  /// connection is closed and serving ends. table must outlive serving.
  void StartServing(const ObjectTable& table, ServeOptions options = {});
  /// Blocks until serving has ended (the bus went away).
  void WaitUntilServingEnds();

  void Close();

 private:
  struct Impl;
  struct Key {
    explicit Key() = default;
  };

 public:
  /// For Open only (Key is private).
  Connection(Key, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bus
