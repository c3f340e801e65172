/*
 * Looks at the front of the input again and again until a valid whole message stands there, more
 * bytes are needed, or the stream fails. Messages shown by their header alone are settled on the
 * way, either refused and skipped or marked to be read in full. So out can grow even when no
 * message is returned.
 */
#include "bus/loop/next_message.h"

#include "bus/bus_error.h"

namespace bus::loop {
namespace {

// Reads past the message at the front, of which only the header has come,
// closing its fds; a method call that expects a reply gets error.
void Refuse(InputStream& in, const wire::Header& h, const BusError& error, wire::Buffer& out,
            Serials& serials) {
  (void)in.TakeFds(h.unix_fds);
  if (h.type == wire::MessageType::kMethodCall && !h.no_reply_expected()) {
    (void)AnswerError(h, error, out, serials);
  }
  // Comes last: it wipes input that the texts of h view into, and moves the position TakeFds
  // matches fds against.
  in.SkipFront();
}

}  // namespace

Progress<Incoming> NextMessage(InputStream& in, wire::Buffer& out, Serials& serials,
                               const MayTake& may_take) {
  using Kind = InputStream::FrontView::Kind;
  for (;;) {
    Result<InputStream::FrontView> front = in.Front();
    if (!front.ok()) return front.error();
    switch (front->kind) {
      case Kind::kIncomplete:
        return kNotYet;
      case Kind::kTooLong:
      case Kind::kLargeHeader:
      case Kind::kNoRoom: {
        Result<wire::Header> h = wire::ParseHeaderStart(front->bytes);
        if (!h.ok()) {
          in.SkipFront();
        } else if (front->kind == Kind::kNoRoom) {
          Refuse(in, *h, BusError::Failed("internal error"), out, serials);
        } else if (front->kind == Kind::kTooLong) {
          Refuse(in, *h, BusError{errors::kLimitsExceeded, "message is longer than 128 MiB"}, out,
                 serials);
        } else if (std::optional<BusError> refusal =
                       h->type == wire::MessageType::kMethodCall && may_take
                           ? may_take(*h, front->length)
                           : std::nullopt) {
          Refuse(in, *h, *refusal, out, serials);
        } else {
          // Front now shows this message as incomplete until its rest has come, so may_take is not
          // asked about it again.
          in.TakeRest();
        }
        continue;
      }
      case Kind::kMessage:
        break;
    }
    Result<wire::Header> h = wire::ParseHeader(front->bytes);
    // Not consumed here: until the caller does so, the next call returns the same message.
    if (h.ok()) return Incoming{front->bytes, *h};
    in.Consume(front->bytes.size());
  }
}

}  // namespace bus::loop
