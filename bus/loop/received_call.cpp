#include "bus/loop/received_call.h"

#include <string_view>

namespace bus::loop {
namespace {

// The same text at the same offset in to as view has in from.
std::string_view Moved(std::string_view view, const std::uint8_t* from, const std::uint8_t* to) {
  if (view.empty()) return {};
  const auto offset = reinterpret_cast<const std::uint8_t*>(view.data()) - from;
  return {reinterpret_cast<const char*>(to + offset), view.size()};
}

}  // namespace

ReceivedCall ReceivedCall::TakeFront(InputStream& in, std::span<const std::uint8_t> bytes,
                                     const wire::Header& h, std::vector<UnixFd> fds) {
  ReceivedCall call{in.TakeFront(bytes.size()), h, std::move(fds)};
  // The header's texts are views into the message: onto its new home.
  const std::uint8_t* from = bytes.data();
  const std::uint8_t* to = call.message.data();
  for (std::string_view* view :
       {&call.header.path, &call.header.interface, &call.header.member, &call.header.error_name,
        &call.header.destination, &call.header.sender, &call.header.signature}) {
    *view = Moved(*view, from, to);
  }
  return call;
}

}  // namespace bus::loop
