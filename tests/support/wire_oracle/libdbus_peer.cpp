/*
 * Runs both ends of one unix socket from a single thread, with libdbus as client and this code as
 * server, so messages with fds can be compared across the two. Connect must succeed first: it
 * leaves an authenticated connection_ and the accepted socket_, which later calls share. Since
 * libdbus moves bytes only when called, the loops alternate between driving it and using socket_.
 * SendToLibdbus pushes raw bytes in and returns parsed values; ReceiveFromLibdbus goes the other
 * way and collects raw bytes and fds.
 */
#include "tests/support/wire_oracle/libdbus_peer.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "tests/support/libdbus/marshal.h"
#include "tests/support/scm_rights.h"

namespace wire_oracle {
namespace {

using Clock = std::chrono::steady_clock;
// Generous: the machine may be busy.
constexpr auto kPatience = std::chrono::seconds(20);
// One wait must stay short: the other end runs on this same thread and makes no progress during
// it.
constexpr int kSliceMs = 10;

// Resends from where a short send stopped. A full socket is waited out and tried again; any other
// error but EINTR gives false, perhaps with part of the text already sent.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// On failure the half-built peer is destroyed here, which also removes its socket directory.
bus::Result<std::unique_ptr<LibdbusPeer>> LibdbusPeer::Connect() {
  std::unique_ptr<LibdbusPeer> peer(new LibdbusPeer());
  bus::Result<bus::Unit> opened = peer->Open();
  if (!opened) return opened.error();
  return peer;
}

bus::Result<bus::Unit> LibdbusPeer::Open() {
  // mkdtemp writes the chosen name over the X's in place, and dir_ is set only once the directory
  // exists, so the destructor never removes one that was not made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "wire-peer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return bus::BusError::Failed("mkdtemp failed");
  dir_ = tmpl;
  const std::string path = dir_ + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because sun_path must also hold the closing NUL copied below.
  if (path.size() >= sizeof addr.sun_path) return bus::BusError::Failed("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 1) != 0) {
    return bus::BusError::Failed("cannot listen on " + path);
  }
  // A D-Bus address reserves some characters; a space in the temporary path, say, has to be
  // written as %20.
  libdbus::DbusString escaped(dbus_address_escape_value(path.c_str()));
  const std::string address = std::string("unix:path=") + escaped.get();
  libdbus::ScopedError err;
  // This can return before accept4 runs, because the kernel completes a unix connect once the
  // listener has queued it.
  connection_.reset(dbus_connection_open_private(address.c_str(), err.get()));
  if (!connection_) return bus::BusError::Failed("libdbus cannot connect: " + err.message());
  // Non-blocking, so that an empty or full socket hands control back to the loops that drive
  // libdbus.
  socket_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket_) return bus::BusError::Failed("accept failed");
  bus::Result<bus::Unit> handshake = Handshake();
  if (!handshake) return handshake;
  if (!dbus_connection_can_send_type(connection_.get(), DBUS_TYPE_UNIX_FD)) {
    return bus::BusError::Failed("libdbus did not agree to pass unix fds");
  }
  return bus::Unit{};
}

LibdbusPeer::~LibdbusPeer() {
  connection_.reset();
  socket_.reset();
  listener_.reset();
  // Empty when Open failed before making the directory. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The server's side of the SASL exchange libdbus starts: a NUL byte, AUTH
// EXTERNAL, NEGOTIATE_UNIX_FD, BEGIN.
bus::Result<bus::Unit> LibdbusPeer::Handshake() {
  std::string in;
  bool nul_seen = false;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    dbus_connection_read_write(connection_.get(), kSliceMs);
    char buf[512];
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    // The NUL precedes the first line and has no line end of its own; left in place, it would keep
    // that line from matching AUTH.
    if (!nul_seen && !in.empty()) {
      if (in[0] != '\0') break;
      in.erase(0, 1);
      nul_seen = true;
    }
    std::size_t end;
    // One recv may bring several lines or part of one. From "NEGOTIATE_UNIX_FD\r\nBEG" this takes
    // 17 characters, erases 19 and leaves "BEG" for the next recv to complete.
    while ((end = in.find("\r\n")) != std::string::npos) {
      const std::string line = in.substr(0, end);
      in.erase(0, end + 2);
      std::string_view reply;
      if (line.starts_with("AUTH EXTERNAL")) {
        reply = "OK 0123456789abcdef0123456789abcdef\r\n";
      } else if (line.starts_with("AUTH")) {
        // The rejection lists the mechanism accepted here, so that libdbus can try it next.
        reply = "REJECTED EXTERNAL\r\n";
      } else if (line == "NEGOTIATE_UNIX_FD") {
        reply = "AGREE_UNIX_FD\r\n";
      } else if (line == "BEGIN") {
        return bus::Unit{};
      } else {
        reply = "ERROR\r\n";
      }
      if (!SendAll(socket_.get(), reply)) break;
    }
  }
  return bus::BusError::Failed("the SASL exchange with libdbus failed");
}

bus::Result<bus::Value::List> LibdbusPeer::SendToLibdbus(std::span<const std::uint8_t> bytes,
                                                         std::span<const bus::UnixFd> fds) {
  // Borrowed numbers only: the kernel gives the receiver its own duplicates, and the caller keeps
  // its fds.
  std::vector<int> raw;
  for (const bus::UnixFd& fd : fds) raw.push_back(fd.get());
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The fds go with the first byte.
    const ssize_t n =
        testing_support::SendWithFds(socket_.get(), bytes.data() + sent, bytes.size() - sent,
                                     sent == 0 ? raw : std::vector<int>{});
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return bus::BusError::Failed("sendmsg failed");
      // Only libdbus reading can make room, so it is driven here instead of waiting on the socket.
      // If nothing was sent yet, the retry attaches the fds again.
      dbus_connection_read_write(connection_.get(), kSliceMs);
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    dbus_connection_read_write(connection_.get(), kSliceMs);
    libdbus::MessagePtr msg(dbus_connection_pop_message(connection_.get()));
    if (msg) {
      // libdbus queues this signal itself when the connection ends; it is not the message that was
      // sent.
      if (dbus_message_is_signal(msg.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) break;
      return libdbus::ReadArgs(msg.get());
    }
    if (!dbus_connection_get_is_connected(connection_.get())) break;
  }
  return bus::BusError::Failed("libdbus dropped the connection");
}

bus::Result<LibdbusPeer::Received> LibdbusPeer::ReceiveFromLibdbus(const bus::Value::List& values) {
  libdbus::MessagePtr msg(dbus_message_new_method_call(nullptr, "/", nullptr, "M"));
  bus::Result<bus::Unit> appended = libdbus::AppendArgs(msg.get(), values, true);
  if (!appended) return appended.error();
  if (!dbus_connection_send(connection_.get(), msg.get(), nullptr)) {
    return bus::BusError::Failed("dbus_connection_send failed");
  }
  dbus_connection_flush(connection_.get());
  Received got;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    // Checked before each read, so a message completed by the last one returns at once. Until
    // enough of the header is in, the length is not ready and reading goes on.
    const bus::Progress<std::size_t> length = bus::wire::FrameLength(got.bytes);
    if (length.failed()) return length.error();
    if (length.ready() && got.bytes.size() >= *length) return got;
    dbus_connection_read_write(connection_.get(), 0);
    pollfd p{socket_.get(), POLLIN, 0};
    ::poll(&p, 1, kSliceMs);
    std::uint8_t buf[4096];
    iovec iov{buf, sizeof buf};
    // Room for the most fds one message may carry; the kernel drops those that do not fit.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * bus::wire::kMaxFdsPerMessage));
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket_.get(), &m, MSG_CMSG_CLOEXEC);
    if (n == 0) break;
    // Usually nothing had arrived within the slice; the deadline ends the retries.
    if (n < 0) continue;
    got.bytes.insert(got.bytes.end(), buf, buf + n);
    testing_support::ForEachPassedFd(m, [&](int fd) { got.fds.emplace_back(fd); });
  }
  return bus::BusError::Failed("no whole message arrived from libdbus");
}

}  // namespace wire_oracle
