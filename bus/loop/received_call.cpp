#include "bus/loop/received_call.h"

namespace bus::loop {

ReceivedCall FrontMessage::TakeOut(Target target, std::vector<UnixFd> fds) && {
  // The copy (when there is one) is the only step that can throw; after it
  // the message has left the input.
  wire::Buffer message = in_->TakeFront(bytes_.size());
  in_ = nullptr;
  ReceivedCall call{std::move(message), header_, std::move(target), std::move(fds)};
  call.header.Rebase(bytes_.data(), call.message.data());
  return call;
}

}  // namespace bus::loop
