// A small libdbus client on our Value type, for tests, the benchmark and
// tools: synchronous calls, and pipelined ones (send many, then collect).
// One thread per Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "bus/result.h"
#include "bus/value.h"

namespace libdbus {

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;  // empty: the call names no interface
  std::string member;
  bus::Value::List args;
  bool no_reply = false;
};

class Client {
 public:
  /// Connects to address and says Hello.
  static bus::Result<std::unique_ptr<Client>> Connect(const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends call and waits for its reply (error replies come back as
  /// BusError with their first string argument as message).
  bus::Result<bus::Value::List> Call(const MethodCall& call, int timeout_ms = 25000);

  /// Sends call without waiting; returns its serial, or 0 when it could not
  /// be built (an invalid argument) or sent.
  std::uint32_t Send(const MethodCall& call);
  /// Waits for the reply to serial. A timeout gives
  /// "org.freedesktop.DBus.Error.Timeout".
  bus::Result<bus::Value::List> Wait(std::uint32_t serial, int timeout_ms = 25000);
  /// Waits until any reply arrives; returns its serial (0 on timeout or
  /// disconnection). The reply stays stored for Wait.
  std::uint32_t WaitAny(int timeout_ms = 25000);
  /// Drops a stored reply.
  void Forget(std::uint32_t serial);
  /// Whether the stored reply to serial (see WaitAny) is an error reply;
  /// false when none is stored. Reads its type only, not its body.
  bool IsError(std::uint32_t serial) const;

  /// The signature of the last reply Wait returned.
  const std::string& last_reply_signature() const { return last_signature_; }

  std::string UniqueName() const;
  bool Connected() const;
  /// Writes out everything queued for sending.
  void Flush();
  /// The fd of the connection's socket (for tests that misbehave on purpose).
  int SocketFd() const;

 private:
  struct Impl;
  struct Key {
    explicit Key() = default;
  };

 public:
  /// For Connect only (Key is private).
  Client(Key, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  std::string last_signature_;
};

}  // namespace libdbus
