// A libdbus connection at the other end of a unix socket, for messages that
// carry fds (dbus_message_demarshal takes none). We play the server: our
// end listens, answers libdbus's SASL with EXTERNAL and NEGOTIATE_UNIX_FD,
// and then exchanges raw message bytes and fds with it. No bus is
// involved.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <memory>

#include "bus/result.h"
#include "bus/value.h"
#include "tests/support/libdbus/handles.h"
#include "util/unique_fd.h"

namespace wire_oracle {

class LibdbusPeer {
 public:
  /// Listens, has libdbus connect and completes the handshake.
  static bus::Result<std::unique_ptr<LibdbusPeer>> Connect();
  ~LibdbusPeer();
  LibdbusPeer(const LibdbusPeer&) = delete;
  LibdbusPeer& operator=(const LibdbusPeer&) = delete;

  /// Sends our bytes and fds; returns the values libdbus read from the
  /// message it received, or why it received none (it drops the connection
  /// on an invalid message).
  bus::Result<bus::Value::List> SendToLibdbus(std::span<const std::uint8_t> bytes,
                                              std::span<const bus::UnixFd> fds);

  struct Received {
    std::vector<std::uint8_t> bytes;
    std::vector<bus::UnixFd> fds;
  };
  /// libdbus sends a method call to "/" member "M" carrying values; returns
  /// the bytes and fds that arrived at our end.
  bus::Result<Received> ReceiveFromLibdbus(const bus::Value::List& values);

 private:
  LibdbusPeer() = default;
  bus::Result<bus::Unit> Open();
  bus::Result<bus::Unit> Handshake();

  std::string dir_;
  util::UniqueFd listener_;
  util::UniqueFd socket_;
  libdbus::ConnectionPtr connection_;
};

}  // namespace wire_oracle
