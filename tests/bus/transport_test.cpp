// The transport layer against a real dbus-daemon: every transport and
// mechanism, address lists that fall through to a later entry, and fd
// negotiation. Each stream proves itself by carrying a Hello, built and read
// with libdbus, whose reply must bring back a unique name.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport/address_list.h"
#include "bus/transport/connect.h"
#include "bus/transport/sasl.h"
#include "bus/transport/socket.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/calls.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/sockets.h"
#include "util/unique_fd.h"

namespace testing_support {
namespace {

using bus::transport::Authenticate;
using bus::transport::AuthOptions;
using bus::transport::Connect;
using bus::transport::ParseAddressList;
using util::UniqueFd;

constexpr char kExternal[] = "EXTERNAL";
constexpr char kCookie[] = "DBUS_COOKIE_SHA1";
// ClientOf hands this to the client as its authentication timeout, and SayHello takes it afresh as
// the whole time allowed for one reply.
constexpr auto kWait = std::chrono::seconds(30);

// A bus listening and authenticating as given, with a home of its own, so
// that its DBUS_COOKIE_SHA1 keyring is where the test's client looks.
TestBusOptions WithOwnHome(std::vector<std::string> listen, std::vector<std::string> auth) {
  TestBusOptions options;
  options.listen = std::move(listen);
  options.auth = std::move(auth);
  options.private_home = true;
  return options;
}

// A stream socket may take only part of a buffer, so this sends until nothing is left: if 100
// bytes are given and 60 go out, the next round sends the other 40. On false, errno is still the
// one send() left, which SayHello puts in its message. A size of 0 succeeds without a call.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
    // whole test process; with it, send() fails with EPIPE and the test can report it.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends Hello on an authenticated stream and returns the unique name of the
// reply, or fails saying what went wrong.
bus::Result<std::string> SayHello(int fd) {
  using bus::BusError;
  // No sender: the bus fills it in.
  const bus::Result<std::string> hello =
      libdbus::MarshalMethodCall(BusDaemonCall("Hello", {}), 1, "");
  if (!hello) return hello.error();
  if (!WriteAll(fd, hello->data(), hello->size())) {
    return BusError::Failed(std::string("send: ") + std::strerror(errno));
  }

  // Collects everything read so far, since one recv() may bring part of a message or more than
  // one. Whatever follows the reply is dropped on return, so a caller cannot go on to read whole
  // messages from the same fd.
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    // The bus sends the reply first, then NameAcquired.
    if (in.size() >= 16) {
      // libdbus needs the 16 bytes of the fixed header to work out a length. It gives the size of
      // the whole message, 0 when it cannot tell yet, or a negative number for invalid data. If it
      // says 200 and 120 bytes are in, the loop reads on; if 300 are in, only the first 200 are
      // parsed.
      const int needed =
          dbus_message_demarshal_bytes_needed(in.data(), static_cast<int>(in.size()));
      if (needed < 0) return BusError::Failed("the bus sent bytes that are not a message");
      if (needed > 0 && in.size() >= static_cast<std::size_t>(needed)) {
        libdbus::ScopedError error;
        libdbus::MessagePtr reply(dbus_message_demarshal(in.data(), needed, error.get()));
        if (!reply) return BusError::Failed("demarshal: " + error.message());
        // Hello was marshalled with serial 1, so its reply must refer to 1. An error reply ends
        // here too, because its type is not METHOD_RETURN.
        if (dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
            dbus_message_get_reply_serial(reply.get()) != 1) {
          return BusError::Failed("the first message is not the reply to Hello");
        }
        const char* name = nullptr;
        if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name,
                                   DBUS_TYPE_INVALID)) {
          return BusError::Failed("the reply carries no string");
        }
        // The string libdbus gave belongs to the reply, which is released on leaving this block,
        // so it has to be copied out here.
        return std::string(name);
      }
    }
    // Worked out again on each round from the fixed deadline, so a bus that trickles bytes cannot
    // stretch the wait. The cast rounds down: less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return BusError::Failed("no reply to Hello");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return BusError::Failed(std::string("poll: ") + std::strerror(errno));
    }
    char chunk[4096];
    // poll() may have timed out or been interrupted, and its result does not say which here.
    // MSG_DONTWAIT keeps recv() from blocking in those cases: it gives EAGAIN, and the next round
    // checks the deadline.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return BusError::Failed("the bus closed the connection");
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return BusError::Failed(std::string("recv: ") + std::strerror(errno));
    }
    if (n > 0) in.append(chunk, static_cast<std::size_t>(n));
  }
}

// A unique name starts with a colon, and rfind with position 0 matches only at the start. The
// ASSERT leaves just this helper, so a caller carries on after a failure; the failure is still
// recorded.
void ExpectHelloWorks(int fd) {
  const bus::Result<std::string> name = SayHello(fd);
  ASSERT_TRUE(name.ok()) << name.error().message;
  EXPECT_EQ(name->rfind(":", 0), 0u) << *name;
}

// The lines of one exchange, "C: ..." for ours and "S: ..." for the bus's.
struct Transcript {
  std::vector<std::string> lines;

  // The callback keeps a pointer to this transcript, so the transcript must stay where it is, and
  // alive, for as long as the options or a copy of them may report lines. Attach it before
  // Authenticate, or the first lines are lost.
  void Attach(AuthOptions& options) {
    options.on_line = [this](bool sent, std::string_view line) {
      lines.push_back((sent ? "C: " : "S: ") + std::string(line));
    };
  }
  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // For lines whose end varies: "C: AUTH EXTERNAL" is found whatever hex follows it, where Has
  // would need the whole line.
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string Text() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
};

// Our client as the bus's own user, with the keyring of the bus's home.
AuthOptions ClientOf(const TestBus& bus) {
  AuthOptions options;
  // Must be the same uid that HexUid encodes, since the tests compare the AUTH line sent with
  // HexUid's text.
  options.uid = ::geteuid();
  options.home = bus.home();
  options.timeout = kWait;
  return options;
}

// The uid as an AUTH line carries it: the decimal digits as text, each character then written as
// two hex digits. Uid 1000 becomes "1000", whose '1' is 0x31 and '0' is 0x30, giving "31303030".
std::string HexUid() {
  std::string hex;
  for (char c : std::to_string(::geteuid())) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// The rows of kCases fill these fields by position, so a field added or moved here has to be added
// or moved in every row.
struct Case {
  const char* name;
  // "{dir}" becomes the bus's own directory, which is how another test reaches "{dir}/bus" at
  // bus.dir() + "/bus". With port=0 the kernel picks a free port, so the address to connect to has
  // to come from the running bus, not from this text.
  std::vector<std::string> listen;
  std::vector<std::string> auth;
  const char* entry_prefix;  // which printed entry to connect to
  const char* mechanism;     // the one expected to get OK
  bool unix_fds;             // expected, with negotiation asked for
};

const Case kCases[] = {
    {"cookie only, unix", {"unix:path={dir}/bus"}, {kCookie}, "unix:path=", kCookie, true},
    {"cookie only, tcp", {"tcp:host=127.0.0.1,port=0"}, {kCookie}, "tcp:", kCookie, false},
    {"external only, unix", {"unix:path={dir}/bus"}, {kExternal}, "unix:path=", kExternal, true},
    {"both, unix: the bus lists EXTERNAL first",
     {"unix:path={dir}/bus"},
     {kExternal, kCookie},
     "unix:path=",
     kExternal,
     true},
    // dbus-daemon lists its mechanisms in an order of its own, whatever the
    // order of the <auth> elements.
    {"both, configured the other way round, unix",
     {"unix:path={dir}/bus"},
     {kCookie, kExternal},
     "unix:path=",
     kExternal,
     true},
    {"both, tcp: EXTERNAL is rejected there, then the cookie",
     {"tcp:host=127.0.0.1,port=0"},
     {kExternal, kCookie},
     "tcp:",
     kCookie,
     false},
    {"nonce-tcp", {"nonce-tcp:host=127.0.0.1,port=0"}, {kCookie}, "nonce-tcp:", kCookie, false},
    {"unix abstract",
     {"unix:abstract=memsecretd-transport-test{dir}"},
     {kExternal},
     "unix:abstract=",
     kExternal,
     true},
};

// Each row gets a bus of its own, gone before the next row starts. A failed ASSERT ends the whole
// loop, leaving later rows untried, while a failed EXPECT lets the row go on.
TEST(TransportOnBus, EveryTransportAndMechanismCarriesHello) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestBus bus(WithOwnHome(c.listen, c.auth));
    const std::string address = bus.AddressOf(c.entry_prefix);
    auto entries = ParseAddressList(address);
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    auto socket = Connect(entries->front());
    ASSERT_TRUE(socket.ok()) << socket.error().message;

    AuthOptions options = ClientOf(bus);
    // Asked for in every row, TCP included, so that the checks below show the client itself
    // holding back where the socket is not a unix one.
    options.negotiate_unix_fds = true;
    Transcript transcript;
    transcript.Attach(options);
    auto auth = Authenticate(socket->fd.get(), options);
    ASSERT_TRUE(auth.ok()) << auth.error().message << "\n" << transcript.Text();
    EXPECT_EQ(auth->mechanism, c.mechanism) << transcript.Text();
    // The printed address and the authentication exchange each give a guid; equal ones show that
    // the stream ends at the server the entry names.
    EXPECT_EQ(std::string(*entries->front().Find("guid")), auth->guid);
    EXPECT_EQ(auth->unix_fds, c.unix_fds);
    // The lines say which mechanism got OK, and that fds are negotiated
    // exactly where they can be passed.
    EXPECT_TRUE(transcript.Has("C: AUTH " + std::string(c.mechanism) + " " + HexUid()))
        << transcript.Text();
    EXPECT_EQ(transcript.Has("C: NEGOTIATE_UNIX_FD"), socket->is_unix) << transcript.Text();
    EXPECT_EQ(transcript.Has("S: AGREE_UNIX_FD"), c.unix_fds) << transcript.Text();
    // After BEGIN the stream carries D-Bus messages, so no further auth line may follow; the Hello
    // below is the next thing sent.
    EXPECT_EQ(transcript.lines.back(), "C: BEGIN");
    ExpectHelloWorks(socket->fd.get());
  }
}

TEST(TransportOnBus, TheBusListsItsMechanismsInItsOwnOrder) {
  TestBusOptions bus_options;
  bus_options.auth = {kCookie, kExternal};
  TestBus bus(bus_options);
  auto entries = ParseAddressList(bus.address());
  ASSERT_TRUE(entries.ok());
  auto socket = Connect(entries->front());
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  AuthOptions options = ClientOf(bus);
  Transcript transcript;
  transcript.Attach(options);
  ASSERT_TRUE(Authenticate(socket->fd.get(), options).ok());
  // The lines are indexed below, so a shorter transcript must stop the test here.
  ASSERT_GE(transcript.lines.size(), 2u);
  EXPECT_EQ(transcript.lines[0], "C: AUTH");
  EXPECT_EQ(transcript.lines[1], "S: REJECTED EXTERNAL DBUS_COOKIE_SHA1");
}

// Relays one connection between a client and the bus, rewriting the bus's
// first line (its mechanism list) on the way, since dbus-daemon cannot be
// told to list DBUS_COOKIE_SHA1 before EXTERNAL.
class RewritingProxy {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once; the connection waits in the backlog until Run accepts it. The thread starts even after a
  // failed bind, so the destructor has one to join in either case.
  RewritingProxy(const std::string& socket_path, std::string target_path, std::string from,
                 std::string to)
      : target_(std::move(target_path)), from_(std::move(from)), to_(std::move(to)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a path too long for the field is cut short.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      ADD_FAILURE() << "proxy listen: " << std::strerror(errno);
    }
    thread_ = std::thread([this] { Run(); });
  }
  RewritingProxy(const RewritingProxy&) = delete;
  RewritingProxy& operator=(const RewritingProxy&) = delete;
  // The thread uses the members, so it must be joined before they are destroyed. Run looks at
  // stop_ between polls of at most 100 ms, which bounds how long an idle relay holds this up.
  ~RewritingProxy() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  // Serves a single client, then ends when either side closes, an error occurs or stop_ is set.
  // Returning closes both sockets, so the end of one side reaches the other.
  void Run() {
    pollfd wait{listener_.get(), POLLIN, 0};
    // poll() gives 0 on each 100 ms timeout, which is when stop_ is looked at again; a waiting
    // client ends the loop.
    while (!stop_ && ::poll(&wait, 1, 100) == 0) {
    }
    if (stop_) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
    if (!client || ::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    std::string first_line;
    bool rewritten = false;
    while (!stop_) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char chunk[4096];
      // Tests for any event, not just POLLIN: a hang-up or error also leads to recv(), whose
      // result of 0 or less then ends the relay.
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client.get(), chunk, sizeof chunk, 0);
        if (n <= 0 || !WriteAll(server.get(), chunk, static_cast<std::size_t>(n))) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return;
        std::string_view bytes(chunk, static_cast<std::size_t>(n));
        if (!rewritten) {
          first_line.append(bytes);
          const std::size_t end = first_line.find("\r\n");
          // The line may arrive in pieces. After "REJECTED EXT" there is no line end yet, so
          // nothing is passed on; the next chunk is appended and the search runs again over the
          // whole text.
          if (end == std::string::npos) continue;
          // Only a line equal to from_ in full is replaced. Its line end, and whatever arrived
          // behind it, stay in first_line and are sent along; any other first line goes through as
          // it came.
          if (first_line.compare(0, end, from_) == 0) first_line.replace(0, end, to_);
          rewritten = true;
          // Points into first_line rather than chunk, so the held-back pieces go out too. Later
          // chunks skip this block and are relayed untouched.
          bytes = first_line;
        }
        if (!WriteAll(client.get(), bytes.data(), bytes.size())) return;
      }
    }
  }

  UniqueFd listener_;
  std::string target_;
  std::string from_;
  std::string to_;
  // Written by the destroying thread while Run reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TransportOnBus, CookieFirstWhenTheServerListsItFirst) {
  TestBus bus(WithOwnHome({"unix:path={dir}/bus"}, {kExternal, kCookie}));
  const std::string proxy_path = bus.dir() + "/proxy";
  RewritingProxy proxy(proxy_path, bus.dir() + "/bus", "REJECTED EXTERNAL DBUS_COOKIE_SHA1",
                       "REJECTED DBUS_COOKIE_SHA1 EXTERNAL");
  // The client is given the proxy's path, not the bus's, and no guid.
  auto entries = ParseAddressList("unix:path=" + proxy_path);
  ASSERT_TRUE(entries.ok());
  auto socket = Connect(entries->front());
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  AuthOptions options = ClientOf(bus);
  Transcript transcript;
  transcript.Attach(options);
  auto auth = Authenticate(socket->fd.get(), options);
  ASSERT_TRUE(auth.ok()) << auth.error().message << "\n" << transcript.Text();
  EXPECT_EQ(auth->mechanism, kCookie);
  ASSERT_GE(transcript.lines.size(), 3u);
  EXPECT_EQ(transcript.lines[1], "S: REJECTED DBUS_COOKIE_SHA1 EXTERNAL");
  EXPECT_EQ(transcript.lines[2], "C: AUTH DBUS_COOKIE_SHA1 " + HexUid());
  // The bus accepts EXTERNAL as well, so the client must not even have tried it: the order of the
  // list alone decides.
  EXPECT_FALSE(transcript.HasPrefix("C: AUTH EXTERNAL")) << transcript.Text();
  ExpectHelloWorks(socket->fd.get());
}

TEST(TransportOnBus, ACookieThatCannotBeFoundFailsWithTheReason) {
  TestBus bus(WithOwnHome({"tcp:host=127.0.0.1,port=0"}, {kCookie}));
  auto entries = ParseAddressList(bus.address());
  ASSERT_TRUE(entries.ok());
  auto socket = Connect(entries->front());
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  AuthOptions options = ClientOf(bus);
  options.home = bus.dir();  // no keyring there
  Transcript transcript;
  transcript.Attach(options);
  auto auth = Authenticate(socket->fd.get(), options);
  // The bus offers nothing but the cookie, so there is no other mechanism to fall back on and its
  // reason must reach the caller.
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().message,
            "Authentication failed: DBUS_COOKIE_SHA1: Cannot open keyring directory " + bus.dir() +
                "/.dbus-keyrings: No such file or directory");
  // The bus answered our ERROR with REJECTED, as the protocol has it.
  EXPECT_EQ(transcript.lines.back().rfind("S: REJECTED", 0), 0u) << transcript.Text();
}

TEST(TransportOnBus, OpenFallsThroughToTheFirstEntryThatWorks) {
  TestBus bus(WithOwnHome({"unix:path={dir}/bus", "nonce-tcp:host=127.0.0.1,port=0"},
                          {kExternal, kCookie}));
  // A nonce-tcp entry of the live bus, but with a nonce file that is not there.
  std::string nonce_entry = bus.AddressOf("nonce-tcp:");
  const std::size_t at = nonce_entry.find("noncefile=");
  ASSERT_NE(at, std::string::npos);
  // Cuts the entry from "noncefile=" to its end, so any key that stood after it goes as well.
  nonce_entry = nonce_entry.substr(0, at) + "noncefile=" + bus.dir() + "/missing";
  // Three entries that fail in different ways come first: a socket path that does not exist, a
  // closed TCP port and a missing nonce file. Only the last can serve.
  const std::string address = "unix:path=" + bus.dir() + "/nothing-here;tcp:host=127.0.0.1,port=" +
                              std::to_string(ClosedLoopbackPort()) + ";" + nonce_entry + ";" +
                              bus.AddressOf("unix:path=");
  auto stream = bus::transport::Open(address, ClientOf(bus));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // Looked for in the unix entry alone, since the nonce-tcp entry is of the same bus.
  EXPECT_NE(bus.AddressOf("unix:path=").find("guid=" + stream->guid), std::string::npos);
  ExpectHelloWorks(stream->fd.get());
}

TEST(TransportOnBus, OpenFallsThroughAnEntryWhoseAuthenticationFails) {
  // The first bus takes only cookies, and our client has none for it.
  TestBus first(WithOwnHome({"tcp:host=127.0.0.1,port=0"}, {kCookie}));
  TestBus second;
  AuthOptions options = ClientOf(first);
  options.home = first.dir();
  auto stream = bus::transport::Open(first.address() + ";" + second.address(), options);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_NE(second.address().find("guid=" + stream->guid), std::string::npos);
  ExpectHelloWorks(stream->fd.get());

  // The same options with the first address alone must fail, which shows that the stream above
  // came from moving on to the second bus.
  auto only_first = bus::transport::Open(first.address(), options);
  ASSERT_FALSE(only_first.ok());
  // Only the start is compared, because the port after the colon was picked by the kernel.
  EXPECT_EQ(only_first.error().message.rfind("Failed to authenticate to 127.0.0.1:", 0), 0u)
      << only_first.error().message;
}

TEST(TransportOnBus, OpenGivesTheLastEntrysError) {
  TestBus bus;
  const std::string missing = bus.dir() + "/missing";
  // The two entries fail for different reasons, so the message shows whose error came back: the
  // nonce file's, not the refused connection's.
  auto stream =
      bus::transport::Open("tcp:host=127.0.0.1,port=" + std::to_string(ClosedLoopbackPort()) +
                               ";nonce-tcp:host=127.0.0.1,port=1,noncefile=" + missing,
                           ClientOf(bus));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message,
            "Failed to open nonce file " + missing + ": No such file or directory");
}

TEST(TransportOnBus, OpenAcceptsOnlyTheServerTheAddressNames) {
  TestBus bus;
  std::string address = bus.address();  // ends with its guid
  const std::size_t at = address.find("guid=");
  ASSERT_NE(at, std::string::npos);
  // The same socket with another guid: the connection itself can be made, so the refusal has to
  // come from comparing guids.
  const std::string other = address.substr(0, at) + "guid=00000000000000000000000000000000";
  auto wrong = bus::transport::Open(other, ClientOf(bus));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find(", not the address's 00000000000000000000000000000000"),
            std::string::npos)
      << wrong.error().message;

  auto right = bus::transport::Open(address, ClientOf(bus));
  ASSERT_TRUE(right.ok()) << right.error().message;
  ExpectHelloWorks(right->fd.get());
}

TEST(TransportOnBus, OpenAsTheCurrentUserOnAnExternalBus) {
  TestBus bus;
  // Called without options, so this covers the defaults that ClientOf replaces in the other tests.
  auto stream = bus::transport::Open(bus.address());
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_FALSE(stream->unix_fds);  // not asked for
  ExpectHelloWorks(stream->fd.get());
}

}  // namespace
}  // namespace testing_support
