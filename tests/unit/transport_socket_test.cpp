// Connect on sockets the test listens on itself: unix paths, abstract names,
// loopback TCP and nonce-tcp.
#include "bus/transport/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/sockets.h"
#include "util/unique_fd.h"

namespace bus::transport {
namespace {

using testing_support::ClosedLoopbackPort;
using testing_support::ListenLoopbackTcp;
using util::UniqueFd;

// A fresh directory under /tmp, not testing_support::TempDir's $TMPDIR: the
// socket paths made in it must fit sun_path's 108 bytes.
class SocketDir {
 public:
  SocketDir() {
    // Filled in by mkdtemp to 29 bytes, which leaves 78 of the 107 usable bytes for a slash and a
    // file name.
    std::string templ = "/tmp/memsecretd-socket-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = templ;
  }
  // Two objects with one path would each remove the directory.
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  ~SocketDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Yields the first entry of the parsed list. A parse failure is recorded and an empty entry
// returned, so the calling test runs on and fails there as well.
AddressEntry Entry(const std::string& address) {
  auto entries = ParseAddressList(address);
  EXPECT_TRUE(entries.ok()) << address << ": " << entries.error().message;
  return entries.ok() ? entries->front() : AddressEntry{};
}

// A listening unix socket; name is a path, or an abstract name after '@'.
UniqueFd ListenUnix(const std::string& name) {
  // The name must fit sun_path together with its nul. Failures are recorded with ADD_FAILURE
  // because ASSERT macros cannot be used in a function that returns a value.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The kernel takes every byte within this length as part of an abstract name, so it must be
  // exact. "@ab" gives three name bytes, the '@' turning into the leading nul, whereas the path
  // "/a" counts two plus its terminating nul.
  socklen_t size = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++size;  // the terminating nul
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    ADD_FAILURE() << "listen on " << name << ": " << std::strerror(errno);
  }
  return fd;
}

// The two flags live in separate sets, hence F_GETFL for one and F_GETFD for the other. An invalid
// descriptor makes fcntl return -1, whose set bits fail the first check.
void ExpectBlockingAndCloseOnExec(int fd) {
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(TransportConnect, UnixPath) {
  SocketDir dir;
  // Has to stay open during Connect. No accept is needed, since the kernel queues the connection
  // in the backlog.
  UniqueFd listener = ListenUnix(dir.path() + "/bus");
  auto socket = Connect(Entry("unix:path=" + dir.path() + "/bus"));
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_TRUE(socket->is_unix);
  ExpectBlockingAndCloseOnExec(socket->fd.get());
}

TEST(TransportConnect, UnixAbstract) {
  SocketDir dir;  // only for a name no other test uses
  const std::string name = "memsecretd-test" + dir.path();
  UniqueFd listener = ListenUnix("@" + name);
  auto socket = Connect(Entry("unix:abstract=" + name));
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_TRUE(socket->is_unix);
  ExpectBlockingAndCloseOnExec(socket->fd.get());

  // An abstract name disappears when its socket closes, and connecting to it then gives
  // "Connection refused"; a missing path gives "No such file or directory" instead. The message
  // writes the leading nul as '@'.
  listener.reset();
  auto gone = Connect(Entry("unix:abstract=" + name));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "Failed to connect to socket @" + name + ": Connection refused");
}

TEST(TransportConnect, UnixPathLengthIsChecked) {
  SocketDir dir;
  // sun_path holds 108 bytes, the terminating nul among them.
  std::string longest = dir.path() + "/";
  // The directory and slash take 30 bytes, so 77 x characters bring the path to 107, the longest
  // that leaves room for the nul.
  longest += std::string(107 - longest.size(), 'x');
  // Getting "No such file or directory" proves that the length was accepted and the kernel was
  // asked.
  auto fits = Connect(Entry("unix:path=" + longest));
  ASSERT_FALSE(fits.ok());
  EXPECT_EQ(fits.error().message,
            "Failed to connect to socket " + longest + ": No such file or directory");

  // One byte more leaves no room for the nul, and the entry is refused as a bad address.
  auto too_long = Connect(Entry("unix:path=" + longest + "x"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().name, "org.freedesktop.DBus.Error.BadAddress");
  EXPECT_NE(too_long.error().message.find("Socket path too long (108 bytes, at most 107)"),
            std::string::npos)
      << too_long.error().message;

  // The leading nul takes a byte of its own, so a name of 108 bytes would need 109.
  auto abstract = Connect(Entry("unix:abstract=" + std::string(108, 'a')));
  ASSERT_FALSE(abstract.ok());
  EXPECT_NE(abstract.error().message.find("Abstract socket name too long"), std::string::npos);
}

TEST(TransportConnect, TcpTriesTheResolvedAddresses) {
  auto [listener, port] = ListenLoopbackTcp();
  // Of the addresses below, the last has no host and must still reach the loopback listener, which
  // stays open for all of them.
  const std::string p = std::to_string(port);
  // localhost may resolve to ::1 first, where nothing listens.
  for (const std::string& address :
       {"tcp:host=127.0.0.1,port=" + p, "tcp:host=127.0.0.1,port=" + p + ",family=ipv4",
        "tcp:host=localhost,port=" + p, "tcp:port=" + p}) {
    SCOPED_TRACE(address);
    auto socket = Connect(Entry(address));
    ASSERT_TRUE(socket.ok()) << socket.error().message;
    EXPECT_FALSE(socket->is_unix);
    ExpectBlockingAndCloseOnExec(socket->fd.get());
  }
}

TEST(TransportConnect, TcpRefusedNamesTheAddress) {
  // The refusal depends on nothing else taking this port before Connect runs.
  const int port = ClosedLoopbackPort();
  auto socket = Connect(Entry("tcp:host=127.0.0.1,port=" + std::to_string(port)));
  ASSERT_FALSE(socket.ok());
  // NoServer means that the address was usable but nobody answered; entries that are wrong in
  // themselves give BadAddress.
  EXPECT_EQ(socket.error().name, "org.freedesktop.DBus.Error.NoServer");
  EXPECT_EQ(socket.error().message, "Failed to connect to socket 127.0.0.1:" +
                                        std::to_string(port) + ": Connection refused");
}

TEST(TransportConnect, NonceTcpSendsTheNonceFirst) {
  SocketDir dir;
  const std::string nonce_file = dir.path() + "/nonce";
  // Exactly 16 bytes are sent, whatever follows them in the file.
  const std::string nonce("0123456789\0abcde", 16);
  // The explicit length in the nonce keeps its inner nul: 10 digits, the nul and 5 letters make 16
  // bytes. Treating it as a C string would cut it to 10. The file holds 24 bytes, 8 of them beyond
  // the nonce.
  std::ofstream(nonce_file, std::ios::binary) << nonce << "trailing";
  auto [listener, port] = ListenLoopbackTcp();

  // Can finish before accept is called, because the kernel completes the handshake from the
  // backlog and the 16 bytes wait in the socket buffer.
  auto socket = Connect(
      Entry("nonce-tcp:host=127.0.0.1,port=" + std::to_string(port) + ",noncefile=" + nonce_file));
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_FALSE(socket->is_unix);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  socket->fd.reset();  // so that the read below ends at what was sent
  std::string received;
  char chunk[64];
  // A stream may deliver the bytes in pieces, so reading goes on until end of stream. Any surplus
  // bytes would also be collected and fail the comparison.
  for (ssize_t n; (n = ::read(accepted.get(), chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  EXPECT_EQ(received, nonce);
}

TEST(TransportConnect, NonceFileFaults) {
  SocketDir dir;
  // A live listener rules out a refused connection as the cause, so each error must come from the
  // nonce file or its missing key.
  auto [listener, port] = ListenLoopbackTcp();
  const std::string prefix = "nonce-tcp:host=127.0.0.1,port=" + std::to_string(port);
  std::ofstream(dir.path() + "/short", std::ios::binary) << "12345";
  const struct {
    std::string address;
    std::string text;
  } cases[] = {
      {prefix, "A nonce-tcp address needs the key 'noncefile'"},
      {prefix + ",noncefile=" + dir.path() + "/missing",
       "Failed to open nonce file " + dir.path() + "/missing: No such file or directory"},
      {prefix + ",noncefile=" + dir.path() + "/short",
       "Nonce file " + dir.path() + "/short holds 5 bytes, not 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto socket = Connect(Entry(c.address));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().message, c.text);
  }
}

TEST(TransportConnect, RefusesEntriesItCannotConnectTo) {
  // The ports 0 and 65536 lie just outside the valid range on either side. In "/x%00y" the escape
  // decodes to a nul, which would end the path at "/x" if it were passed to the kernel as a C
  // string.
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"foo:path=/x", "Unsupported transport 'foo'"},
      {"unix:", "needs the key 'path' or 'abstract'"},
      {"unix:path=/x,abstract=y", "cannot have both 'path' and 'abstract'"},
      {"unix:tmpdir=/tmp", "'tmpdir' of a unix address is only for listening"},
      {"unix:dir=/tmp", "'dir' of a unix address is only for listening"},
      {"unix:runtime=yes", "'runtime' of a unix address is only for listening"},
      {"unix:path=/x%00y", "The value of 'path' in a unix address holds a nul byte"},
      {"tcp:host=127.0.0.1", "A tcp address needs the key 'port'"},
      {"tcp:host=127.0.0.1,port=0", "The port '0' is not a number from 1 to 65535"},
      {"tcp:host=127.0.0.1,port=65536", "The port '65536' is not"},
      {"tcp:host=127.0.0.1,port=-1", "The port '-1' is not"},
      {"tcp:host=127.0.0.1,port=http", "The port 'http' is not"},
      {"tcp:host=127.0.0.1,port=1,family=ipx", "Unknown address family 'ipx' (ipv4 or ipv6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto socket = Connect(Entry(c.address));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().name, "org.freedesktop.DBus.Error.BadAddress");
    // Looks for a part of the message only, as several of the texts above are abbreviated.
    EXPECT_NE(socket.error().message.find(c.text), std::string::npos) << socket.error().message;
  }
}

TEST(TransportConnect, DescribesEndpoints) {
  // Abstract names are shown with '@'. The escaped host %3a%3a1 decodes to ::1 and gets brackets,
  // which keep its colons apart from the one before the port. A missing host appears as localhost,
  // and an unknown transport as its name and a colon.
  EXPECT_EQ(DescribeEndpoint(Entry("unix:path=/run/bus")), "/run/bus");
  EXPECT_EQ(DescribeEndpoint(Entry("unix:abstract=/tmp/dbus-x")), "@/tmp/dbus-x");
  EXPECT_EQ(DescribeEndpoint(Entry("tcp:host=example.org,port=5")), "example.org:5");
  EXPECT_EQ(DescribeEndpoint(Entry("nonce-tcp:host=%3a%3a1,port=5")), "[::1]:5");
  EXPECT_EQ(DescribeEndpoint(Entry("tcp:port=5")), "localhost:5");
  EXPECT_EQ(DescribeEndpoint(Entry("foo:x=1")), "foo:");
}

}  // namespace
}  // namespace bus::transport
