/*
 * Turns an address string into an authenticated stream. Each entry goes through connecting,
 * authenticating and a guid check; a failure at any of these is kept in last_error and the next
 * entry gets its turn.
 */
#include "bus/transport/connect.h"

#include <utility>

#include "bus/transport/address_list.h"
#include "bus/transport/errors.h"
#include "bus/transport/socket.h"

namespace bus::transport {

Result<Stream> Open(std::string_view address, const AuthOptions& options) {
  // One malformed entry fails the whole address before any connection is tried.
  auto entries = ParseAddressList(address);
  if (!entries) return entries.error();
  BusError last_error;
  for (const AddressEntry& entry : *entries) {
    auto socket = Connect(entry);
    if (!socket) {
      last_error = socket.error();
      continue;
    }
    auto auth = Authenticate(socket->fd.get(), options);
    if (!auth) {
      last_error = {auth.error().name, "Failed to authenticate to " + DescribeEndpoint(entry) +
                                           ": " + auth.error().message};
      continue;
    }
    // An address that names its server's guid is for that server only.
    if (auto expected = entry.Find("guid"); expected && *expected != auth->guid) {
      last_error = AuthFailed("The server at " + DescribeEndpoint(entry) + " has guid " +
                              auth->guid + ", not the address's " + std::string(*expected));
      continue;
    }
    return Stream{std::move(socket->fd), auth->unix_fds, std::move(auth->guid)};
  }
  // The parser rejects an empty list, so at least one entry has failed and set last_error by now.
  return last_error;
}

}  // namespace bus::transport
