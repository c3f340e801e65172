// A client on our own wire code, for what libdbus cannot send: calls in
// big-endian byte order, raw bytes, and bodies that name one fd many times
// (our writer sends each distinct fd once; libdbus sends a copy per value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/result.h"
#include "bus/value.h"
#include "bus/wire/header.h"
#include "util/unique_fd.h"

namespace testing_support {

class RawClient {
 public:
  /// Connects to address, authenticates and says Hello (in endian).
  static bus::Result<std::unique_ptr<RawClient>> Connect(
      const std::string& address, bus::wire::Endian endian = bus::wire::Endian::kLittle);

  struct Reply {
    bool is_error = false;
    std::string error_name;
    std::string signature;
    bus::Value::List values;
    /// The unix fds that came with the reply.
    std::vector<bus::UnixFd> fds;
  };

  /// Sends a method call in the client's byte order and waits for its reply.
  bus::Result<Reply> Call(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& member,
                          const bus::Value::List& args, int timeout_ms = 25000);

  const std::string& unique_name() const { return unique_name_; }
  int fd() const { return fd_.get(); }

  RawClient(util::UniqueFd fd, bus::wire::Endian endian) : fd_(std::move(fd)), endian_(endian) {}

 private:
  bus::Result<std::vector<std::uint8_t>> ReadReply(std::uint32_t serial, int timeout_ms);

  util::UniqueFd fd_;
  bus::wire::Endian endian_;
  std::string unique_name_;
  std::uint32_t serial_ = 0;
  std::vector<std::uint8_t> pending_;
  // Fds received and not yet given to a reply: the reply that comes with or
  // after them takes them (a test's client expects no other fds).
  std::vector<bus::UnixFd> pending_fds_;
};

}  // namespace testing_support
