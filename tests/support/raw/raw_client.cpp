/*
 * Talks to a bus in hand-built D-Bus messages, one call at a time. Connect opens the stream and
 * sends Hello before anything else, as a bus requires of a new connection. Call marshals a
 * message, writes it whole and passes its serial to ReadReply, which finds the answer among the
 * incoming messages. Bytes read beyond one message stay in pending_ for the next wait, so replies
 * must be read in the order the calls are made.
 */
#include "tests/support/raw/raw_client.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "bus/transport/connect.h"
#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "bus/wire/writer.h"

namespace testing_support {

using bus::BusError;
using bus::Result;
using bus::Value;
namespace wire = bus::wire;

Result<std::unique_ptr<RawClient>> RawClient::Connect(const std::string& address,
                                                      wire::Endian endian) {
  Result<bus::transport::Stream> stream = bus::transport::Open(address);
  if (!stream.ok()) return stream.error();
  auto client = std::make_unique<RawClient>(std::move(stream->fd), endian);
  Result<Reply> hello = client->Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "Hello", {});
  if (!hello.ok()) return hello.error();
  // An error reply also arrives as an ok Result, so is_error needs its own test; the count test
  // keeps values[0] in range.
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
  // Incrementing first makes the first serial 1, since D-Bus forbids serial 0.
  h.serial = ++serial_;
  h.destination = destination;
  h.path = path;
  h.interface = interface;
  h.member = member;
  h.signature = signature;
  wire::BeginMessage(message, h, endian_);
  wire::Writer w(message, 0, endian_);
  for (const Value& v : args) w.Write(v);
  if (!w.fds().empty()) return BusError::Failed("the raw client sends no fds");
  // Comes after the last argument, because the header's body length depends on the bytes the
  // writer added.
  wire::FinishMessage(message, 0);
  std::size_t done = 0;
  // A write may take only part of the message, so each round resumes at done.
  while (done < message.size()) {
    ssize_t n = ::write(fd_.get(), message.data() + done, message.size() - done);
    if (n <= 0) return BusError::Failed("write failed");
    done += static_cast<std::size_t>(n);
  }
  Result<std::vector<std::uint8_t>> bytes = ReadReply(h.serial, timeout_ms);
  if (!bytes.ok()) return bytes.error();
  Result<wire::Header> rh = wire::ParseMessage(*bytes);
  if (!rh.ok()) return BusError::Failed("invalid reply: " + rh.error().message);
  Reply reply;
  reply.is_error = rh->type == wire::MessageType::kError;
  reply.error_name = rh->error_name;
  reply.signature = rh->signature;
  // Decodes in the byte order the reply's header names, which may differ from endian_.
  wire::Reader r(*bytes, rh->body_offset, rh->endian);
  reply.values = r.ReadAll(rh->signature);
  return reply;
}

Result<std::vector<std::uint8_t>> RawClient::ReadReply(std::uint32_t serial, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Every whole message buffered: the reply, or something to skip.
    for (;;) {
      auto frame = wire::FrameLength(pending_);
      if (frame.failed()) return frame.error();
      if (frame.not_yet() || pending_.size() < *frame) break;
      std::vector<std::uint8_t> m(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(*frame));
      Result<wire::Header> h = wire::ParseHeader(m);
      // Signals, replies to other serials and messages whose header does not parse have already
      // left pending_ and are dropped here.
      if (h.ok() && h->reply_serial == serial) return m;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return BusError{"org.freedesktop.DBus.Error.Timeout", "no reply"};
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout and an interrupted poll both loop back; the deadline test above then decides
    // whether to go on.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[65536];
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return BusError::Failed("the bus closed the connection");
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

}  // namespace testing_support
