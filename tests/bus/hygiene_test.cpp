// Keeping stored secrets inside the daemon: its memory is closed to other
// processes of its user, and no stored secret byte reaches a reply, standard
// output or standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "tests/support/bus_fixture/daemon.h"
#include "tests/support/bus_fixture/pipeline.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/bus_fixture/test_bus.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"
#include "tests/support/raw/raw_client.h"
#include "tests/support/too_long_message.h"
#include "tests/support/values.h"
#include "util/unique_fd.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

constexpr uid_t kNobody = 65534;

// The real, effective, saved and filesystem uids of /proc/PID/status.
std::optional<std::vector<uid_t>> ProcUids(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::vector<uid_t> uids;
    for (uid_t u; fields >> u;) uids.push_back(u);
    return uids;
  }
  return std::nullopt;
}

std::optional<uid_t> OwnerOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Once a process is not dumpable the kernel shows its /proc/PID entries as
// root's, whoever runs it; a dumpable one's belong to its own uid. So the
// test runs the daemon as a user other than root (nobody, when the test runs
// as root) and compares it with a plain program run the same way.
TEST(Hygiene, DaemonMemoryIsClosedToItsOwnUser) {
  std::vector<std::string> as_user;
  uid_t uid = geteuid();
  std::vector<std::string> bus_config;
  if (uid == 0) {
    std::optional<std::string> setpriv = FindOnPath("setpriv");
    // util-linux, on every Debian system.
    ASSERT_TRUE(setpriv) << "running as root without setpriv: cannot run as another user";
    uid = kNobody;
    as_user = {*setpriv, "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
               "--clear-groups"};
    // The bus admits only its own user unless told otherwise.
    bus_config.push_back("<policy context=\"default\"><allow user=\"*\"/></policy>");
  }
  TestBus bus(bus_config);
  ASSERT_EQ(chmod(bus.dir().c_str(), 0755), 0);  // so that the daemon reaches the socket

  auto argv = [&](std::vector<std::string> program) {
    std::vector<std::string> all = as_user;
    all.insert(all.end(), program.begin(), program.end());
    return all;
  };
  auto daemon = StartDaemon(bus, {}, as_user);
  ASSERT_NE(daemon, nullptr);
  Process plain(argv({"sh", "-c", "echo ready; exec sleep 600"}));
  ASSERT_TRUE(plain.WaitForStdoutLine("ready", seconds(10))) << plain.StderrText();

  const struct {
    const char* what;
    Process& process;
    uid_t owner;  // of /proc/PID/mem and /proc/PID/environ
  } cases[] = {
      {"a plain program: the entries are its user's", plain, uid},
      {"the daemon: the entries are root's", *daemon, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string proc = "/proc/" + std::to_string(c.process.pid());
    EXPECT_EQ(ProcUids(c.process.pid()), (std::vector<uid_t>{uid, uid, uid, uid}));
    for (const char* entry : {"/mem", "/environ"}) {
      SCOPED_TRACE(entry);
      EXPECT_EQ(OwnerOf(proc + entry), c.owner);
    }
  }
  EXPECT_TRUE(daemon->Running()) << daemon->StderrText();
}

// The text and bytes of a value, concatenated: byte arrays as their raw
// bytes, strings and paths as their text, numbers in decimal.
void AppendBytes(const Value& v, std::string& out) {
  switch (v.type()) {
    case 's':
    case 'o':
    case 'g':
      out += v.as_string();
      out += '\n';
      return;
    case 'a':
      if (v.signature() == "ay") {
        out.append(v.as_bytes().begin(), v.as_bytes().end());
        out += '\n';
        return;
      }
      break;
    case 'v':
    case '(':
    case '{':
      break;
    default:
      out += ToText(v);
      out += '\n';
      return;
  }
  for (const Value& child : v.children()) AppendBytes(child, out);
}

std::string ReplyBytes(const CallResult& r) {
  std::string out;
  if (!r.ok()) return r.error().name + "\n" + r.error().message + "\n";
  for (const Value& v : *r) AppendBytes(v, out);
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::random_device device;
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(device() & 0xff);
  return out;
}

// marker again and again, to at least n bytes.
std::string Repeated(const std::string& marker, std::size_t n) {
  std::string out;
  while (out.size() < n) out += marker;
  return out;
}

Value::Bytes AsBytes(const std::string& s) { return Value::Bytes(s.begin(), s.end()); }

Value Secret(const std::string& parameters, const std::string& value) {
  return Value::Struct({Value::ObjectPath("/"), Value::ByteArray(AsBytes(parameters)),
                        Value::ByteArray(AsBytes(value)), Value::String("text/plain")});
}

// Where any of the markers or their halves occur in `text`; "" when nowhere.
// Reports offsets only: a failure must not print the secret.
std::string FindMarkers(const std::string& text, const std::vector<std::string>& markers) {
  std::string found;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    const std::string& marker = markers[m];
    const std::string pieces[] = {marker, marker.substr(0, marker.size() / 2),
                                  marker.substr(marker.size() / 2)};
    for (const std::string& piece : pieces) {
      std::size_t at = text.find(piece);
      if (at != std::string::npos) {
        found += "marker " + std::to_string(m) + " (" + std::to_string(piece.size()) +
                 " bytes) at offset " + std::to_string(at) + "; ";
      }
    }
  }
  return found;
}

class SecretHygiene : public FreshDaemonTest {};

TEST_F(SecretHygiene, NoStoredSecretReachesAReplyOrTheOutput) {
  // Random, so no reply holds them by chance; printable or not.
  const std::vector<std::string> markers = {RandomBytes(32), RandomBytes(32), RandomBytes(32)};
  const Value attributes = Attributes({{"hygiene", "a"}});
  // The search below must see a marker wherever one is.
  ASSERT_NE(FindMarkers(ReplyBytes(Value::List{Secret(markers[1], markers[0])}), markers), "");

  std::vector<std::string> items;
  const Value::List stores[] = {
      {ItemProperties(attributes, "first"), Secret(markers[1], markers[0]), Value::Bool(false)},
      {ItemProperties(Attributes({{"hygiene", "b"}}), "second"),
       Secret("", "prefix " + markers[2] + " suffix"), Value::Bool(false)},
      {ItemProperties(attributes, "replacing"), Secret("", markers[2]), Value::Bool(true)},
  };
  for (const Value::List& args : stores) {
    CallResult r = client().Call(CollectionCall("CreateItem", args));
    ASSERT_TRUE(r.ok()) << ErrorOf(r).name << " " << ErrorOf(r).message;
    EXPECT_EQ(FindMarkers(ReplyBytes(r), markers), "");
    items.push_back((*r)[0].as_string());
  }
  const std::string& item = items[0];
  const Value session = Value::ObjectPath(kSessionPath);
  const Value props = Value::String(kCollectionInterface);

  const struct {
    const char* what;
    MethodCall call;
  } calls[] = {
      {"OpenSession", ServiceCall("OpenSession", {Value::String("PLAIN"),
                                                  Value::Variant(Value::String("unrelated"))})},
      {"OpenSession refused",
       ServiceCall("OpenSession", {Value::String("AES"), Value::Variant(Value::String(""))})},
      {"GetSecrets of the items",
       ServiceCall("GetSecrets", {Value::ObjectPathArray(items), session})},
      {"GetSecrets of the collection",
       ServiceCall("GetSecrets", {Value::ObjectPathArray({kCollectionPath}), session})},
      {"Lock", ServiceCall("Lock", {Value::ObjectPathArray(items)})},
      {"Unlock", ServiceCall("Unlock", {Value::ObjectPathArray(items)})},
      {"ReadAlias", ServiceCall("ReadAlias", {Value::String("default")})},
      {"ReadAlias unbound", ServiceCall("ReadAlias", {Value::String("unbound")})},
      {"service SearchItems", ServiceCall("SearchItems", {attributes})},
      {"service SearchItems, all", ServiceCall("SearchItems", {Attributes({})})},
      {"SetAlias", ServiceCall("SetAlias", {Value::String("h"), Value::ObjectPath(item)})},
      {"CreateCollection",
       ServiceCall("CreateCollection", {Properties({}), Value::String("hygiene")})},
      {"Get Label", CollectionCall("Get", {props, Value::String("Label")})},
      {"Get Items", CollectionCall("Get", {props, Value::String("Items")})},
      {"Get Locked", CollectionCall("Get", {props, Value::String("Locked")})},
      {"Get Created", CollectionCall("Get", {props, Value::String("Created")})},
      {"Get Modified", CollectionCall("Get", {props, Value::String("Modified")})},
      {"Get Secret", CollectionCall("Get", {props, Value::String("Secret")})},
      {"Get of the item interface",
       CollectionCall("Get", {Value::String(kItemInterface), Value::String("Secret")})},
      {"GetAll", CollectionCall("GetAll", {props})},
      {"Set", CollectionCall("Set", {props, Value::String("Label"),
                                     Value::Variant(Value::String("default"))})},
      {"collection SearchItems", CollectionCall("SearchItems", {attributes})},
      {"collection SearchItems, all", CollectionCall("SearchItems", {Attributes({})})},
      {"Delete", CollectionCall("Delete")},
      {"CreateItem of another secret",
       CollectionCall("CreateItem", CreateItemArgs(ItemProperties(Attributes({{"o", "1"}}))))},
      {"CreateItem rejected, carrying a marker",
       CollectionCall("CreateItem", {Properties({}), Secret("", markers[0]), Value::Bool(true)})},
      {"Introspect the service", Call(kServicePath, kIntrospectableInterface, "Introspect")},
      {"Introspect the collection", Call(kCollectionPath, kIntrospectableInterface, "Introspect")},
      {"Introspect an item", Call(item, kIntrospectableInterface, "Introspect")},
      {"Introspect the root", Call("/", kIntrospectableInterface, "Introspect")},
      {"item GetSecret", Call(item, kItemInterface, "GetSecret", {session})},
      {"item property Secret", Call(item, kPropertiesInterface, "Get",
                                    {Value::String(kItemInterface), Value::String("Secret")})},
      {"item GetAll", Call(item, kPropertiesInterface, "GetAll", {Value::String(kItemInterface)})},
      {"Ping", Call(item, kPeerInterface, "Ping")},
      {"GetMachineId", Call(kServicePath, kPeerInterface, "GetMachineId")},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    CallResult r = client().Call(c.call);
    EXPECT_EQ(FindMarkers(ReplyBytes(r), markers), "");
  }
  ASSERT_TRUE(daemon().process->Running()) << daemon().process->StderrText();

  daemon().process->Kill();  // so that its output is complete
  EXPECT_EQ(FindMarkers(daemon().process->StdoutText(), markers), "") << "on standard output";
  EXPECT_EQ(FindMarkers(daemon().process->StderrText(), markers), "") << "on standard error";
}

// The memory scans: a daemon of its own for each. A sanitizer build links
// the C++ runtime as a shared library, whose lazy bindings save the vector
// registers (a secret a memcpy left there among them) on the stack at each
// first call; the release build links it in, bound at start-up. There the
// daemon runs with LD_BIND_NOW=1, which binds the same at start-up.
class UnlockedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env;
    if (!MEMSECRETD_DAEMON_BINDS_NOW) env.set["LD_BIND_NOW"] = "1";
    daemon_ = StartOnNewBus(env);
    ASSERT_NE(daemon_, nullptr) << "the daemon did not start";
  }
  RunningDaemon& daemon() { return *daemon_; }
  libdbus::Client& client() { return *daemon_->client; }

 private:
  std::unique_ptr<RunningDaemon> daemon_;
};

// The daemon's memory outside the locked arena: every readable mapping of
// /proc/PID/smaps with neither the "lo" flag (locked) nor "dd" (kept out of
// core dumps, which the arena asks for too: under the sanitizers, whose
// runtimes make mlock do nothing, that is how the arena shows). Read
// through /proc/PID/mem, which needs root, since the daemon is not
// dumpable. Mappings of a gigabyte or more are left out: the sanitizers'
// shadow memory, nearly all of it never touched, would take hours to read;
// the daemon's own buffers are smaller. Appends each mapping's findings to
// `found`, offsets only.
void ScanUnlockedMemory(pid_t pid, const std::vector<std::string>& markers, std::string& found,
                        std::size_t& scanned) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream smaps(proc + "/smaps");
  util::UniqueFd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(mem.get(), 0) << "cannot open the daemon's memory: " << std::strerror(errno);
  struct Mapping {
    std::uint64_t begin = 0, end = 0;
    bool readable = false;
    std::string name;
  };
  std::vector<Mapping> unlocked;
  Mapping current;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      bool locked = false;
      for (std::string f; flags >> f;) locked |= f == "lo" || f == "dd";
      if (!locked && current.readable) unlocked.push_back(current);
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() != 4) continue;  // a field line
    current = Mapping{std::stoull(range.substr(0, dash), nullptr, 16),
                      std::stoull(range.substr(dash + 1), nullptr, 16), perms[0] == 'r', ""};
    std::getline(fields >> std::ws, current.name);
  }
  for (const Mapping& m : unlocked) {
    if (m.end - m.begin >= (std::uint64_t{1} << 30) || m.name == "[vvar]" || m.name == "[vsyscall]")
      continue;
    std::string bytes(m.end - m.begin, '\0');
    const ssize_t n = ::pread(mem.get(), bytes.data(), bytes.size(), static_cast<off_t>(m.begin));
    if (n <= 0) continue;  // a mapping that went away, or a guard page
    bytes.resize(static_cast<std::size_t>(n));
    scanned += bytes.size();
    const std::string here = FindMarkers(bytes, markers);
    if (!here.empty())
      found += "in " + (m.name.empty() ? "an anonymous mapping" : m.name) + " of " +
               std::to_string(m.end - m.begin) + " bytes: " + here;
  }
}

// No marker anywhere in the daemon's memory outside the locked arena, and
// some memory was read at all.
void ExpectNoMarkerOutsideLockedMemory(pid_t pid, const std::vector<std::string>& markers) {
  std::string found;
  std::size_t scanned = 0;
  ScanUnlockedMemory(pid, markers, found, scanned);
  EXPECT_GT(scanned, 0u);
  EXPECT_EQ(found, "");
}

// A call refused and read past leaves no copy of its bytes in memory that
// is not locked. One longer than a message may be (a bus adds its SENDER
// field to one just under the limit) is read past in pieces through a
// buffer on the serving thread's stack.
TEST_F(UnlockedMemory, ACallReadPastLeavesNoCopyOfItsBytes) {
  auto raw = RawClient::Connect(daemon().bus->address());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  const std::vector<std::string> markers = {RandomBytes(32)};
  // A Ping of two byte arrays filled with the marker, 8 bytes short of the
  // limit as the caller sends it.
  const auto [first, second] = NearLimitPingArrays(kBusName, kPeerInterface);
  auto filled = [&](std::size_t n) {
    Value::Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(markers[0][i % 32]);
    return Value::ByteArray(std::move(bytes));
  };
  auto reply =
      (*raw)->Call(kBusName, "/", kPeerInterface, "Ping", {filled(first), filled(second)}, 60000);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  ASSERT_TRUE(reply->is_error) << "the call is refused";
  EXPECT_EQ(reply->error_name, bus::errors::kLimitsExceeded);
  ASSERT_TRUE(DaemonAnswers(client()));

  ExpectNoMarkerOutsideLockedMemory(daemon().process->pid(), markers);
}

// Calls on the other roads leave no copy of their secret outside the
// locked arena either: one stored, one large enough for the worker, one
// whose caller left before its reply, and one refused by the member.
TEST_F(UnlockedMemory, StoredDepartedAndRefusedCallsLeaveNoCopyOfTheirSecrets) {
  const std::vector<std::string> markers = {RandomBytes(32), RandomBytes(32), RandomBytes(32),
                                            RandomBytes(32)};
  const Value attributes = Attributes({{"hygiene", "roads"}});
  CallResult stored =
      client().Call(CollectionCall("CreateItem", {ItemProperties(attributes, "stored"),
                                                  Secret("", markers[0]), Value::Bool(false)}));
  ASSERT_TRUE(stored.ok()) << ErrorOf(stored).name;
  // Large calls go to the worker, their bytes copied to it.
  CallResult large = client().Call(CollectionCall(
      "CreateItem", {ItemProperties(attributes, "large"), Secret("", Repeated(markers[1], 1 << 20)),
                     Value::Bool(false)}));
  ASSERT_TRUE(large.ok()) << ErrorOf(large).name;
  {
    auto departing = ConnectClient(daemon().bus->address());
    ASSERT_NE(departing, nullptr);
    departing->Send(CollectionCall("CreateItem", {ItemProperties(attributes, "departed"),
                                                  Secret("", markers[2]), Value::Bool(false)}));
    departing->Flush();
  }  // gone before its reply
  CallResult refused = client().Call(
      CollectionCall("CreateItem", {Properties({}), Secret("", markers[3]), Value::Bool(true)}));
  EXPECT_FALSE(refused.ok());
  // The departed caller's call still takes effect: wait until it has.
  std::size_t found_items = 0;
  for (int i = 0; i < 200 && found_items < 3; ++i) {
    CallResult search = client().Call(ServiceCall("SearchItems", {attributes}));
    ASSERT_TRUE(search.ok());
    found_items = (*search)[0].array_size();
    if (found_items < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found_items, 3u);

  ExpectNoMarkerOutsideLockedMemory(daemon().process->pid(), markers);
}

// A call waiting behind its sender's earlier call, and one refused over
// its sender's share and read past, leave no copy of their secrets outside
// the locked arena either. The caller pipelines a call heavy enough to keep
// the worker busy for a while (2,000,000 attributes: the one call at a
// time held beyond a share), a small one that waits behind it, and one
// with a 17 MB secret, past the 16 MiB share, refused as soon as its header
// has come while the first is still held.
TEST_F(UnlockedMemory, WaitingAndShareRefusedCallsLeaveNoCopyOfTheirSecrets) {
  const std::vector<std::string> markers = {RandomBytes(32), RandomBytes(32), RandomBytes(32)};
  Pairs heavy_pairs = {{"hygiene", "waiting"}};
  for (int i = 0; i < 2'000'000; ++i) heavy_pairs.emplace_back("a" + std::to_string(i), "v");
  const Value attributes = Attributes({{"hygiene", "waiting"}});
  std::vector<CallResult> replies(3, bus::BusError::Failed("no reply"));
  {
    Pipeline pipe(client(), 3, [&](std::uint64_t i, CallResult&& r) { replies[i] = std::move(r); });
    pipe.Send(CollectionCall("CreateItem",
                             {ItemProperties(Attributes(heavy_pairs), "heavy"),
                              Secret("", Repeated(markers[0], 1 << 20)), Value::Bool(false)}),
              0);
    pipe.Send(CollectionCall("CreateItem", {ItemProperties(attributes, "waiting"),
                                            Secret("", markers[1]), Value::Bool(false)}),
              1);
    pipe.Send(CollectionCall("CreateItem",
                             {ItemProperties(attributes, "over the share"),
                              Secret("", Repeated(markers[2], 17 << 20)), Value::Bool(false)}),
              2);
    pipe.Drain();
  }
  ASSERT_TRUE(replies[0].ok()) << ErrorOf(replies[0]).name;
  ASSERT_TRUE(replies[1].ok()) << ErrorOf(replies[1]).name;
  ASSERT_FALSE(replies[2].ok()) << "the third call is refused: the caller's share is held";
  EXPECT_EQ(ErrorOf(replies[2]).name, bus::errors::kLimitsExceeded);
  ASSERT_TRUE(DaemonAnswers(client()));

  ExpectNoMarkerOutsideLockedMemory(daemon().process->pid(), markers);
}

}  // namespace
}  // namespace testing_support
