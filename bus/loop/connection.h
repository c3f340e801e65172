// A connection to a message bus, and serving an object table on it.
//
// Serving is one event-loop thread. It reads everything the socket has,
// answers cheap calls at once into one batch of replies, and writes the
// batch with one send. A call whose cost would hold up other callers (a
// large message, a reply body of many megabytes) goes to a worker thread;
// the caller's later calls wait for it, so that each caller's calls take
// effect in the order it sent them, while other callers go on.
//
// What the loop holds is bounded: the bytes of calls taken but not yet
// answered, the bytes of replies not yet written, and the unix fds of both.
// A call that has to be held and does not fit its caller's share, or the
// whole budget, is refused with LimitsExceeded (its fds closed), and reading
// goes on, so that calls that hold nothing are still answered; a search
// whose results find no room waits for it, in turn. Only when replies or fds
// are full, or results that cannot wait fill the budget, does the loop stop
// reading, and the bus buffers within its own limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/dispatch/object_table.h"
#include "bus/result.h"
#include "util/unique_fd.h"

namespace bus {

struct ServeOptions {
  /// 0: the defaults below.
  std::size_t pending_call_bytes = 0;  // 64 MiB
  std::size_t queued_reply_bytes = 0;  // 32 MiB
  /// 0: from the open-files limit.
  std::size_t fds = 0;
};

class Connection {
 public:
  /// Opens address (a ";"-separated list, tried in order), authenticates,
  /// says Hello, and asks the bus to tell us when callers disconnect.
  static Result<std::unique_ptr<Connection>> Open(const std::string& address);
  /// The same on a stream already connected and authenticated (unix_fds:
  /// fd passing was agreed).
  static Result<std::unique_ptr<Connection>> Adopt(util::UniqueFd stream, bool unix_fds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The bus's "RequestName"; returns the bus's reply code.
  Result<std::uint32_t> RequestName(const std::string& name, std::uint32_t flags);
  /// What the bus named us in its reply to Hello.
  const std::string& unique_name() const;

  /// Serves table on a thread of its own until the bus goes away; then the
  /// connection is closed and serving ends. table must outlive serving.
  void StartServing(const ObjectTable& table, ServeOptions options = {});
  /// Blocks until serving has ended (the bus went away).
  void WaitUntilServingEnds();

  /// Stops serving and closes the connection.
  void Close();

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bus
