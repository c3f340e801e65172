// Authenticate against a scripted server on the other end of a socket: the
// script says which line the server expects next and what it answers.
#include "bus/transport/sasl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/transport/cookie_sha1.h"
#include "bus/transport/line_channel.h"
#include "tests/support/keyring_home.h"
#include "tests/support/sockets.h"
#include "util/unique_fd.h"

namespace bus::transport {
namespace {

using std::chrono::milliseconds;
using util::UniqueFd;

constexpr uid_t kUid = 1000;
// The uid's decimal digits as ASCII codes in hex: '1' is 31 and '0' is 30. It has to be changed
// together with kUid.
constexpr char kUidHex[] = "31303030";  // "1000"
constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";
constexpr char kContext[] = "org_freedesktop_general";

// One turn of the conversation. The server reads a line, compares it with the expected one, and
// only then sends the reply.
struct Step {
  std::string expect;    // the client's next line; a final '*' matches any rest
  std::string reply;     // sent as it is: include "\r\n"
  bool hang_up = false;  // close the connection after replying
};

// With a final '*', only the part before it is compared: "DATA *" checks the five characters "DATA
// ", so a bare "DATA" does not match. Without the star the whole line must be equal.
bool Matches(const std::string& expect, const std::string& line) {
  if (!expect.empty() && expect.back() == '*') {
    return line.compare(0, expect.size() - 1, expect, 0, expect.size() - 1) == 0;
  }
  return line == expect;
}

// Plays a script on its end of the connection in a thread of its own, and
// records everything the client sent. A line that differs from the script
// makes it hang up, so a faulty client fails at once instead of waiting.
class ScriptedServer {
 public:
  // Takes ownership of the descriptor. The thread starts in the body, when every member it works
  // on has been initialised.
  ScriptedServer(UniqueFd fd, std::vector<Step> script, bool byte_at_a_time = false)
      : fd_(std::move(fd)), script_(std::move(script)), byte_at_a_time_(byte_at_a_time) {
    thread_ = std::thread([this] { Run(); });
  }
  // The thread holds a pointer to this object, so the object must stay where it is.
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  // Destroying a std::thread that is still joinable ends the program, so a test that leaves early
  // must also pass through Join. It waits for as long as the client's end stays open.
  ~ScriptedServer() { Join(); }

  /// Waits until the client's end is closed (the caller closes it first).
  void Join() {
    // The check makes a second call harmless: Play joins explicitly and the destructor joins
    // again.
    if (thread_.joinable()) thread_.join();
  }

  // After Join().
  bool first_byte_was_nul() const { return first_byte_nul_; }
  // The thread fills this without a lock. Joining it is what makes the reads from the test's
  // thread well ordered.
  const std::vector<std::string>& received() const { return received_; }
  const std::string& mismatch() const { return mismatch_; }

 private:
  // Returns one line without its "\r\n", or false when the connection ends or fails. A line cut
  // off by the end is not reported.
  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (true) {
      const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      line += c;
      // Only the pair "\r\n" ends a line. A lone carriage return or line feed stays in the text
      // and then shows up as a mismatch.
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        line.resize(line.size() - 2);
        return true;
      }
    }
  }

  // Sends the reply in one piece, or byte by byte with a pause so that the client has to assemble
  // lines from fragments. MSG_NOSIGNAL keeps a client that has already closed from killing the
  // test process with SIGPIPE.
  void Send(const std::string& bytes) {
    if (!byte_at_a_time_) {
      (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    for (char c : bytes) {
      // A failed send means the client has gone. Stopping here keeps a long trickled reply from
      // delaying Join after the client has given up.
      if (::send(fd_.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Reads the leading byte, plays the steps in order, then keeps recording until the client
  // closes. That last loop is how the tests notice lines sent after the script is over, such as a
  // BEGIN that should not have come.
  void Run() {
    char first = 1;
    // The first byte is read by itself because it precedes the first line. Left in the stream, it
    // would become part of "AUTH" and break the match.
    if (::recv(fd_.get(), &first, 1, 0) != 1) return;
    first_byte_nul_ = first == '\0';
    std::string line;
    for (const Step& step : script_) {
      if (!ReadLine(line)) return;
      // Recorded before the comparison, so a line that does not match is still in the list.
      received_.push_back(line);
      if (!Matches(step.expect, line)) {
        // Kept as text for the test to check after joining, since this runs on the server's
        // thread. Shutting the socket down gives the waiting client an end of stream at once,
        // while fd_ keeps owning the descriptor.
        mismatch_ = "expected '" + step.expect + "', got '" + line + "'";
        ::shutdown(fd_.get(), SHUT_RDWR);
        return;
      }
      Send(step.reply);
      // The reply has already been sent here, so a case can hang up after a partial line such as
      // "OK 0123", or after nothing at all with an empty reply.
      if (step.hang_up) {
        ::shutdown(fd_.get(), SHUT_RDWR);
        return;
      }
    }
    while (ReadLine(line)) received_.push_back(line);
  }

  UniqueFd fd_;
  std::vector<Step> script_;
  bool byte_at_a_time_;
  bool first_byte_nul_ = false;
  std::vector<std::string> received_;
  std::string mismatch_;
  // Run uses every member above, so none of them may be destroyed before the thread has been
  // joined.
  std::thread thread_;
};

// Both ends of a loopback TCP connection.
std::pair<UniqueFd, UniqueFd> TcpPair() {
  // One thread can do both ends: the kernel completes the handshake for a listening socket, so
  // connect returns before accept4 is called.
  auto [listener, port] = testing_support::ListenLoopbackTcp();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

// A home whose keyring holds cookie 5 of kContext.
class CookieHome : public testing_support::KeyringHome {
 public:
  // The leading 5 is the id that kCookieChallenge asks for. Challenges that name id 99 find no
  // such line, which is how the tests provoke a lookup failure.
  CookieHome() { Write(kContext, "5 1700000000 c0ffee\n"); }
};

// Builds a server's DATA line. The payload travels hex-encoded, so the spaces between its words do
// not split the line.
std::string Challenge(const std::string& decoded) { return "DATA " + HexEncode(decoded) + "\r\n"; }

// The uid is fixed and not taken from the process, so the AUTH lines are the same whoever runs the
// tests. The long timeout only bounds a hang; tests about timing set their own. Tests that never
// get to the cookie mechanism pass an empty home.
AuthOptions TestOptions(const std::string& home) {
  AuthOptions options;
  options.uid = kUid;
  options.home = home;
  options.timeout = std::chrono::seconds(20);
  return options;
}

// What one exchange left behind, copied out after the server's thread has ended so that nothing in
// it is still being written.
struct Played {
  Result<AuthResult> result;
  std::vector<std::string> received;
  std::string mismatch;
  bool nul_first;
};

// Runs the client on the calling thread against a scripted server on another, over a Unix socket
// pair or loopback TCP.
Played Play(std::vector<Step> script, AuthOptions options, bool byte_at_a_time = false,
            bool tcp = false) {
  auto [client, server_end] = tcp ? TcpPair() : testing_support::UnixSocketPair();
  ScriptedServer server(std::move(server_end), std::move(script), byte_at_a_time);
  auto result = Authenticate(client.get(), options);
  // The client's end must be closed before Join. The server's thread reads until the connection
  // ends, so joining first would wait forever after a successful exchange.
  client.reset();
  server.Join();
  return {std::move(result), server.received(), server.mismatch(), server.first_byte_was_nul()};
}

// These strings are built at start-up in the order they are written here. The case tables below
// copy them, so they must stay above the tables.
const std::string kOk = std::string("OK ") + kGuid + "\r\n";
const std::string kAuthExternal = std::string("AUTH EXTERNAL ") + kUidHex;
const std::string kAuthCookie = std::string("AUTH DBUS_COOKIE_SHA1 ") + kUidHex;
// Decoded, the payload is the cookie context, the cookie id 5 and the server's challenge,
// separated by spaces.
const std::string kCookieChallenge = Challenge(std::string(kContext) + " 5 s3rv3rchall3ng3");

// Rows are filled by position, so a row has to spell out negotiate and tcp before it can name the
// mechanism. The mechanism and unix_fds are expected results; the two flags before them are
// inputs.
struct SuccessCase {
  const char* name;
  std::vector<Step> script;  // the client's lines, BEGIN included
  bool negotiate = false;
  bool tcp = false;
  const char* mechanism;
  bool unix_fds = false;
};

// Every conversation opens with a bare AUTH, which the server answers with its list of mechanisms,
// and closes with BEGIN, which gets no reply. The server's order decides: given "DBUS_COOKIE_SHA1
// EXTERNAL", the client tries the cookie first. When an attempt ends in REJECTED, the client moves
// on to the next mechanism and does not repeat the one that failed. Descriptor passing is
// requested between OK and BEGIN, and a refusal there does not undo the authentication.
const SuccessCase kSuccessCases[] = {
    {"external only",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, kOk}, {"BEGIN", ""}},
     false,
     false,
     "EXTERNAL"},
    {"the server's order: cookie before external",
     {{"AUTH", "REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\n"},
      {kAuthCookie, kCookieChallenge},
      {"DATA *", kOk},
      {"BEGIN", ""}},
     false,
     false,
     "DBUS_COOKIE_SHA1"},
    {"unknown mechanisms are passed over",
     {{"AUTH", "REJECTED KERBEROS_V4 SKEY ANONYMOUS EXTERNAL\r\n"},
      {kAuthExternal, kOk},
      {"BEGIN", ""}},
     false,
     false,
     "EXTERNAL"},
    {"a rejected mechanism is followed by the next",
     {{"AUTH", "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthExternal, "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthCookie, kCookieChallenge},
      {"DATA *", kOk},
      {"BEGIN", ""}},
     false,
     false,
     "DBUS_COOKIE_SHA1"},
    {"an unanswerable challenge gets ERROR, then the next mechanism",
     {{"AUTH", "REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\n"},
      {kAuthCookie, Challenge(std::string(kContext) + " 99 abc")},
      {"ERROR", "REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\n"},
      {kAuthExternal, kOk},
      {"BEGIN", ""}},
     false,
     false,
     "EXTERNAL"},
    {"DATA to EXTERNAL is cancelled",
     {{"AUTH", "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthExternal, "DATA\r\n"},
      {"CANCEL", "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthCookie, kCookieChallenge},
      {"DATA *", kOk},
      {"BEGIN", ""}},
     false,
     false,
     "DBUS_COOKIE_SHA1"},
    {"a server that will not list its mechanisms gets ours in order",
     {{"AUTH", "ERROR not listing\r\n"},
      {kAuthExternal, "REJECTED\r\n"},
      {kAuthCookie, kCookieChallenge},
      {"DATA *", kOk},
      {"BEGIN", ""}},
     false,
     false,
     "DBUS_COOKIE_SHA1"},
    {"unix fds agreed",
     {{"AUTH", "REJECTED EXTERNAL\r\n"},
      {kAuthExternal, kOk},
      {"NEGOTIATE_UNIX_FD", "AGREE_UNIX_FD\r\n"},
      {"BEGIN", ""}},
     true,
     false,
     "EXTERNAL",
     true},
    {"unix fds refused with ERROR",
     {{"AUTH", "REJECTED EXTERNAL\r\n"},
      {kAuthExternal, kOk},
      {"NEGOTIATE_UNIX_FD", "ERROR Not supported\r\n"},
      {"BEGIN", ""}},
     true,
     false,
     "EXTERNAL",
     false},
    {"no fd negotiation unless asked",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, kOk}, {"BEGIN", ""}},
     false,
     false,
     "EXTERNAL",
     false},
    {"no fd negotiation on tcp, even when asked",
     {{"AUTH", "REJECTED DBUS_COOKIE_SHA1\r\n"},
      {kAuthCookie, kCookieChallenge},
      {"DATA *", kOk},
      {"BEGIN", ""}},
     true,
     true,
     "DBUS_COOKIE_SHA1",
     false},
};

TEST(Sasl, FollowsTheServer) {
  CookieHome home;
  // The second round splits every reply into single bytes, so the client cannot depend on a line
  // arriving in one read.
  for (bool byte_at_a_time : {false, true}) {
    for (const SuccessCase& c : kSuccessCases) {
      SCOPED_TRACE(testing::Message() << c.name << (byte_at_a_time ? ", one byte at a time" : ""));
      AuthOptions options = TestOptions(home.home());
      options.negotiate_unix_fds = c.negotiate;
      Played run = Play(c.script, options, byte_at_a_time, c.tcp);
      ASSERT_TRUE(run.result.ok()) << run.result.error().message;
      EXPECT_TRUE(run.nul_first);
      // An empty mismatch means that no line departed from the script. It does not show that the
      // script was finished; the size comparison below does that and also catches extra lines.
      EXPECT_EQ(run.mismatch, "");
      std::vector<std::string> expected;
      for (const Step& step : c.script) expected.push_back(step.expect);
      ASSERT_EQ(run.received.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(Matches(expected[i], run.received[i]))
            << "line " << i << ": '" << run.received[i] << "', expected '" << expected[i] << "'";
      }
      EXPECT_EQ(run.result->guid, kGuid);
      EXPECT_EQ(run.result->mechanism, c.mechanism);
      EXPECT_EQ(run.result->unix_fds, c.unix_fds);
    }
  }
}

// What the cookie exchange sends: "<client challenge> <sha1 hex>", hex-encoded
// in lower case, with a fresh challenge each time. (The digest itself is
// checked against a libdbus answer in cookie_sha1_test and against a real
// bus in the bus tests.)
TEST(Sasl, CookieAnswerHasAFreshChallengeAndALowerCaseDigest) {
  CookieHome home;
  std::vector<std::string> challenges;
  // Both rounds use the same cookie and the same server challenge, so a difference between the
  // answers can only come from the client's side.
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> lines;
    AuthOptions options = TestOptions(home.home());
    // Keeps only the lines the client sent. Each is copied into a string, so nothing depends on
    // how long the view stays valid.
    options.on_line = [&](bool sent, std::string_view line) {
      if (sent) lines.emplace_back(line);
    };
    Played run = Play({{"AUTH", "REJECTED DBUS_COOKIE_SHA1\r\n"},
                       {kAuthCookie, kCookieChallenge},
                       {"DATA *", kOk},
                       {"BEGIN", ""}},
                      options);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    // The four lines are AUTH, AUTH with the mechanism, DATA and BEGIN, which puts the answer at
    // index 2.
    ASSERT_EQ(lines.size(), 4u);
    // Searching backwards from position 0 is a test for the prefix. It also guarantees that
    // dropping the first five characters is in range.
    ASSERT_EQ(lines[2].rfind("DATA ", 0), 0u);
    const std::string hex = lines[2].substr(5);
    // The outer encoding is checked before decoding, because the decoded text no longer shows
    // which case its hex digits had.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    auto answer = HexDecode(hex);
    ASSERT_TRUE(answer.ok());
    const std::size_t space = answer->find(' ');
    ASSERT_NE(space, std::string::npos) << *answer;
    const std::string challenge = answer->substr(0, space);
    const std::string digest = answer->substr(space + 1);
    // 32 hex digits are 16 bytes of challenge, and the 40 below are the 20 bytes of a SHA-1
    // digest.
    EXPECT_EQ(challenge.size(), 32u);
    EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos) << challenge;
    EXPECT_EQ(digest.size(), 40u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    challenges.push_back(challenge);
  }
  EXPECT_NE(challenges[0], challenges[1]);
}

struct FailureCase {
  const char* name;
  std::vector<Step> script;
  // A fragment that must occur somewhere in the message, not the whole of it.
  const char* text;  // in the error message
};

// Each script ends at the reply that must stop the client, so its length is also the number of
// lines the client may send. The malformed lines each break one rule: "DATA 6f7" has an odd number
// of hex digits, the last guid has the right length but ends in g, and the bare line feed does not
// end its line, so the text up to "\r\n" counts as one line.
const FailureCase kFailureCases[] = {
    {"REJECTED for everything",
     {{"AUTH", "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthExternal, "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"},
      {kAuthCookie, "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"}},
     "Authentication failed: EXTERNAL was rejected; DBUS_COOKIE_SHA1 was rejected"},
    {"the cookie cannot be found and nothing else is offered",
     {{"AUTH", "REJECTED DBUS_COOKIE_SHA1\r\n"},
      {kAuthCookie, Challenge(std::string(kContext) + " 99 abc")},
      {"ERROR", "REJECTED DBUS_COOKIE_SHA1\r\n"}},
     "DBUS_COOKIE_SHA1: No cookie with id 99"},
    {"only mechanisms we do not know",
     {{"AUTH", "REJECTED KERBEROS_V4 SKEY\r\n"}},
     "only mechanisms we do not support (KERBEROS_V4 SKEY"},
    {"no mechanisms at all", {{"AUTH", "REJECTED\r\n"}}, "offers no authentication mechanism"},
    {"a lower-case command", {{"AUTH", "rejected EXTERNAL\r\n"}}, "Malformed line"},
    {"a nul byte", {{"AUTH", std::string("REJECTED EXT\0ERNAL\r\n", 21)}}, "Malformed line"},
    {"a bare line feed",
     {{"AUTH", "REJECTED EXTERNAL\nOK " + std::string(kGuid) + "\r\n"}},
     "Malformed line"},
    {"a byte outside ASCII", {{"AUTH", "REJECTED EXT\xc3\xa9RNAL\r\n"}}, "Malformed line"},
    {"two spaces between mechanisms",
     {{"AUTH", "REJECTED EXTERNAL  DBUS_COOKIE_SHA1\r\n"}},
     "Malformed line"},
    {"an empty line", {{"AUTH", "\r\n"}}, "Malformed line"},
    {"OK without a guid",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "OK\r\n"}},
     "the guid must be 32 hex digits"},
    {"OK with a short guid",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "OK 1234deadbeef\r\n"}},
     "the guid must be 32 hex digits"},
    {"OK with a guid that is not hex",
     {{"AUTH", "REJECTED EXTERNAL\r\n"},
      {kAuthExternal, "OK 0123456789abcdef0123456789abcdeg\r\n"}},
     "the guid must be 32 hex digits"},
    {"DATA that is not hex",
     {{"AUTH", "REJECTED DBUS_COOKIE_SHA1\r\n"}, {kAuthCookie, "DATA 6f7\r\n"}},
     "Malformed line from the server: 'DATA 6f7'"},
    {"OK in reply to the mechanism list",
     {{"AUTH", kOk}},
     "Unexpected reply 'OK 0123456789abcdef0123456789abcdef' from the server to AUTH"},
    {"AGREE_UNIX_FD in reply to AUTH EXTERNAL",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "AGREE_UNIX_FD\r\n"}},
     "Unexpected reply 'AGREE_UNIX_FD' from the server to AUTH EXTERNAL"},
    {"DATA in reply to CANCEL",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "ERROR\r\n"}, {"CANCEL", "DATA\r\n"}},
     "Unexpected reply 'DATA' from the server to CANCEL"},
    {"the server hangs up",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "", true}},
     "The server closed the connection during authentication"},
    {"the server hangs up in the middle of a line",
     {{"AUTH", "REJECTED EXTERNAL\r\n"}, {kAuthExternal, "OK 0123", true}},
     "The server closed the connection during authentication"},
};

TEST(Sasl, FailsOnEveryFaultyServer) {
  CookieHome home;
  for (bool byte_at_a_time : {false, true}) {
    for (const FailureCase& c : kFailureCases) {
      SCOPED_TRACE(testing::Message() << c.name << (byte_at_a_time ? ", one byte at a time" : ""));
      Played run = Play(c.script, TestOptions(home.home()), byte_at_a_time);
      ASSERT_FALSE(run.result.ok());
      // Without this check, a client that strayed from the script would be hung up on and could
      // fail for the wrong reason.
      EXPECT_EQ(run.mismatch, "");
      EXPECT_EQ(run.result.error().name, "org.freedesktop.DBus.Error.AuthFailed");
      EXPECT_NE(run.result.error().message.find(c.text), std::string::npos)
          << run.result.error().message;
      // Nothing after a failure: above all, never BEGIN.
      EXPECT_EQ(run.received.size(), c.script.size());
    }
  }
}

TEST(Sasl, NegotiatesFdsOnlyWhereTheServerAnswersProperly) {
  AuthOptions options = TestOptions("");
  options.negotiate_unix_fds = true;
  // REJECTED is a valid reply elsewhere, but neither agrees to nor refuses descriptor passing. It
  // fails the exchange even though the server has already said OK.
  Played run = Play({{"AUTH", "REJECTED EXTERNAL\r\n"},
                     {kAuthExternal, kOk},
                     {"NEGOTIATE_UNIX_FD", "REJECTED EXTERNAL\r\n"}},
                    options);
  ASSERT_FALSE(run.result.ok());
  EXPECT_NE(run.result.error().message.find("to NEGOTIATE_UNIX_FD"), std::string::npos)
      << run.result.error().message;
  EXPECT_EQ(run.received.size(), 3u);  // no BEGIN
}

TEST(Sasl, GivesUpWhenTheServerNeverAnswers) {
  AuthOptions options = TestOptions("");
  options.timeout = milliseconds(300);
  // An empty reply sends nothing and leaves the connection open, so the client's own deadline is
  // the only thing that can end the wait.
  Played run = Play({{"AUTH", ""}}, options);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message, "Authentication timed out after 300 ms");
}

// A server trickling bytes without ever ending the line is stopped by the
// deadline for the whole exchange, not by the time between bytes.
TEST(Sasl, TheDeadlineCoversTheWholeExchange) {
  AuthOptions options = TestOptions("");
  options.timeout = milliseconds(300);
  // 2000 bytes at least 1 ms apart take two seconds or more, well past the 300 ms allowed, while
  // each gap is far too short to trip a limit on silence. The count also stays below the 8192-byte
  // line limit, so that error cannot come first.
  Played run = Play({{"AUTH", std::string(2000, 'R')}}, options, /*byte_at_a_time=*/true);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message, "Authentication timed out after 300 ms");
}

TEST(Sasl, RefusesAnOverlongLine) {
  // The first reply never ends its line, so the client has to stop on length alone. The second
  // does end, but "REJECTED " puts it nine characters over the limit.
  for (const std::string& reply :
       {std::string(100000, 'A'),
        "REJECTED " + std::string(LineChannel::kMaxLineLength, 'X') + "\r\n"}) {
    // Traces the size only, as the text itself would flood the failure message.
    SCOPED_TRACE(reply.size());
    Played run = Play({{"AUTH", reply}}, TestOptions(""));
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().message, "The server sent a line longer than 8192 bytes");
  }
}

TEST(Sasl, LeavesWhatFollowsTheLastLineInTheSocket) {
  // A server may start the message stream right after its last reply; those
  // bytes are the stream's, not the exchange's.
  auto [client, server_end] = testing_support::UnixSocketPair();
  // The four extra bytes go out in the same send as OK, so they are already waiting when the
  // client reads that line. Their length is given explicitly because one of them is NUL. Play is
  // not used here, since it closes the client's end before the socket could be examined.
  ScriptedServer server(std::move(server_end), {{"AUTH", "REJECTED EXTERNAL\r\n"},
                                                {kAuthExternal, kOk + std::string("l\1\0\1", 4)}});
  auto result = Authenticate(client.get(), TestOptions(""));
  ASSERT_TRUE(result.ok()) << result.error().message;
  char stream[8];
  // If the exchange had swallowed the bytes, this returns an error at once and does not block. The
  // larger buffer would also show any surplus.
  const ssize_t n = ::recv(client.get(), stream, sizeof stream, MSG_DONTWAIT);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(stream, 4), std::string("l\1\0\1", 4));
  client.reset();
  server.Join();
}

}  // namespace
}  // namespace bus::transport
