/*
 * Speaks D-Bus over a raw socket using the project's own wire writer and reader, blocking on one
 * call at a time. Connect authenticates and says Hello through Call; Call marshals and sends a
 * message, then has ReadReply collect the answer. Bytes and fds that arrive gather in pending_ and
 * pending_fds_, which outlive a single call, so bytes read past one message stay buffered for the
 * next.
 */
#include "tests/support/raw/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "bus/transport/connect.h"
#include "bus/wire/limits.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"
#include "tests/support/scm_rights.h"

namespace testing_support {

using bus::BusError;
using bus::Result;
using bus::Value;
namespace wire = bus::wire;

Result<std::unique_ptr<RawClient>> RawClient::Connect(const std::string& address,
                                                      wire::Endian endian) {
  bus::transport::AuthOptions auth = bus::transport::CurrentUserAuth();
  // Fd passing is agreed during authentication, before any message, so it has to be requested here
  // for Call to carry fds.
  auth.negotiate_unix_fds = true;
  Result<bus::transport::Stream> stream = bus::transport::Open(address, auth);
  if (!stream.ok()) return stream.error();
  auto client = std::make_unique<RawClient>(std::move(stream->fd), endian);
  // A bus expects Hello as the first message on a connection; its single string result is the
  // unique name.
  Result<Reply> hello = client->Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "Hello", {});
  if (!hello.ok()) return hello.error();
  if (hello->is_error || hello->values.size() != 1) return BusError::Failed("Hello failed");
  client->unique_name_ = hello->values[0].as_string();
  return client;
}

Result<RawClient::Reply> RawClient::Call(const std::string& destination, const std::string& path,
                                         const std::string& interface, const std::string& member,
                                         const Value::List& args, int timeout_ms) {
  const std::string signature = bus::SignatureOf(args);
  wire::Buffer message;
  wire::OutgoingHeader h;
  h.type = wire::MessageType::kMethodCall;
  h.serial = ++serial_;
  h.destination = destination;
  h.path = path;
  h.interface = interface;
  h.member = member;
  h.signature = signature;
  wire::BeginMessage(message, h, endian_);
  wire::Writer w(message, 0, endian_);
  for (const Value& v : args) w.Write(v);
  const std::vector<bus::UnixFd>& fds = w.fds();
  if (fds.size() > wire::kMaxFdsPerMessage) return BusError::Failed("too many fds");
  // Comes after the arguments are written, since only then is the fd count known.
  wire::FinishMessage(message, 0, static_cast<std::uint32_t>(fds.size()));
  std::vector<int> fd_numbers;
  for (const bus::UnixFd& fd : fds) fd_numbers.push_back(fd.get());
  std::size_t done = 0;
  // A send may be partial: if 60 of 100 bytes go out, the next pass sends the other 40 from offset
  // 60, without the fds, which would otherwise arrive twice.
  while (done < message.size()) {
    // The fds go with the first byte.
    const ssize_t n = SendWithFds(fd_.get(), message.data() + done, message.size() - done,
                                  done == 0 ? fd_numbers : std::vector<int>{});
    if (n <= 0) return BusError::Failed("write failed");
    done += static_cast<std::size_t>(n);
  }
  Result<std::vector<std::uint8_t>> bytes = ReadReply(h.serial, timeout_ms);
  if (!bytes.ok()) return bytes.error();
  Result<wire::Header> rh = wire::ParseMessage(*bytes, pending_fds_.size());
  if (!rh.ok()) return BusError::Failed("invalid reply: " + rh.error().message);
  Reply reply;
  reply.is_error = rh->type == wire::MessageType::kError;
  reply.error_name = rh->error_name;
  reply.signature = rh->signature;
  // The fds move only after ParseMessage has been given their count, and before the Reader, which
  // takes them from reply.fds.
  reply.fds = std::move(pending_fds_);
  pending_fds_.clear();
  wire::Reader r(*bytes, rh->body_offset, rh->endian, reply.fds);
  reply.values = r.ReadAll(rh->signature);
  return reply;
}

Result<std::vector<std::uint8_t>> RawClient::ReadReply(std::uint32_t serial, int timeout_ms) {
  // Fixed once, so skipped messages do not extend the wait: with 1000 ms, a signal arriving at 400
  // leaves at most 600.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Every whole message buffered: the reply, or something to skip.
    for (;;) {
      auto frame = wire::FrameLength(pending_);
      if (frame.failed()) return frame.error();
      // With 40 bytes of a 64-byte message buffered, this leaves them in place and goes on to read
      // more.
      if (frame.not_yet() || pending_.size() < *frame) break;
      std::vector<std::uint8_t> m(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
      Result<wire::Header> h = wire::ParseHeader(m);
      // Anything else, such as a signal or the late reply to a call that timed out, is dropped
      // here.
      if (h.ok() && h->reply_serial == serial) return m;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return BusError{"org.freedesktop.DBus.Error.Timeout", "no reply"};
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout and an interrupted poll both loop back, where the deadline check decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[65536];
    iovec iov{buf, sizeof buf};
    // Room for the largest permitted set of fds; the kernel discards those that do not fit.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFdsPerMessage)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return BusError::Failed("the bus closed the connection");
    ForEachPassedFd(msg, [&](int fd) { pending_fds_.emplace_back(fd); });
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

}  // namespace testing_support
