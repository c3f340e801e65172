/*
 * Sends method calls over one private bus connection and matches replies to them by serial. Each
 * wait pumps the socket through ReadUntil, which stores arriving replies in a map shared by all
 * waits, so replies may come in another order than the calls went out. Wait takes its reply out of
 * the map, while WaitAny and IsError only look. A reply nobody waits for stays stored until Forget
 * removes it.
 */
#include "tests/support/libdbus/client.h"

#include <chrono>

#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/marshal.h"

namespace libdbus {

using bus::BusError;
using bus::Result;
using bus::Value;

struct Client::Impl {
  ConnectionPtr conn;
  std::unordered_map<std::uint32_t, MessagePtr> replies;  // by reply serial

  // Moves every message that has arrived into replies; signals are dropped.
  void Collect() {
    // Popping only empties libdbus's incoming queue and does not read the socket; that happens in
    // ReadUntil.
    while (DBusMessage* m = dbus_connection_pop_message(conn.get())) {
      MessagePtr msg(m);
      int type = dbus_message_get_type(m);
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        replies[dbus_message_get_reply_serial(m)] = std::move(msg);
      }
    }
  }

  // Reads until pred() or the deadline; false on timeout or disconnection.
  template <class Pred>
  bool ReadUntil(Pred pred, int timeout_ms) {
    // The deadline is fixed once, so unrelated messages that wake the loop cannot lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // An earlier read may already have queued the wanted reply; collecting first finds it without
    // blocking, even with a timeout of 0.
    Collect();
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // The rest is cut to whole milliseconds, so less than 1 ms left counts as a timeout.
      if (left <= 0) return false;
      if (!dbus_connection_read_write(conn.get(), static_cast<int>(left))) return false;
      Collect();
    }
    return true;
  }
};

Client::Client(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(const std::string& address) {
  Result<ConnectionPtr> conn = OpenBus(address);
  if (!conn) return conn.error();
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  return std::make_unique<Client>(Key{}, std::move(impl));
}

std::uint32_t Client::Send(const MethodCall& call) {
  MessagePtr msg = NewMethodCall(call);
  if (!msg) return 0;
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(impl_->conn.get(), msg.get(), &serial)) return 0;
  return serial;
}

Result<Value::List> Client::Wait(std::uint32_t serial, int timeout_ms) {
  auto& replies = impl_->replies;
  // A lost connection ends the wait as well, and is reported with the same Timeout error.
  if (!impl_->ReadUntil([&] { return replies.count(serial) != 0; }, timeout_ms)) {
    return BusError{"org.freedesktop.DBus.Error.Timeout", "no reply"};
  }
  MessagePtr reply = std::move(replies[serial]);
  // A reply can be taken once; a second Wait for the same serial would run until its timeout.
  replies.erase(serial);
  const char* sig = dbus_message_get_signature(reply.get());
  last_signature_ = sig ? sig : "";
  return ReplyValues(reply.get());
}

std::uint32_t Client::WaitAny(int timeout_ms) {
  auto& replies = impl_->replies;
  if (!impl_->ReadUntil([&] { return !replies.empty(); }, timeout_ms)) return 0;
  // The map is unordered, so with several replies stored this need not be the one that arrived
  // first.
  return replies.begin()->first;
}

void Client::Forget(std::uint32_t serial) { impl_->replies.erase(serial); }

bool Client::IsError(std::uint32_t serial) const {
  auto it = impl_->replies.find(serial);
  return it != impl_->replies.end() &&
         dbus_message_get_type(it->second.get()) == DBUS_MESSAGE_TYPE_ERROR;
}

Result<Value::List> Client::Call(const MethodCall& call, int timeout_ms) {
  std::uint32_t serial = Send(call);
  if (serial == 0) return BusError::Failed("could not send the call");
  return Wait(serial, timeout_ms);
}

std::string Client::UniqueName() const {
  const char* name = dbus_bus_get_unique_name(impl_->conn.get());
  return name ? name : "";
}

bool Client::Connected() const { return dbus_connection_get_is_connected(impl_->conn.get()); }

void Client::Flush() { dbus_connection_flush(impl_->conn.get()); }

int Client::SocketFd() const {
  int fd = -1;
  dbus_connection_get_socket(impl_->conn.get(), &fd);
  return fd;
}

}  // namespace libdbus
