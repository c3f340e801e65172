// Incoming messages as bytes, through everything the daemon does with them:
// validation, dispatch through the daemon's object table on the real state,
// the members reading their arguments, and building the reply, which
// libdbus must accept.
//
// One input is a sequence of messages, each as long as its own header says
// (what is left after the last whole one is tried as a message too), played
// in order on a fresh state. So sequences such as CreateItem then
// SearchItems are reached, and every crash reproduces from its input alone.
// State that lived across inputs would also make libFuzzer's leak check
// scan the heap after nearly every input.
//
// Beyond crashes and sanitizer reports, it traps when
//   - a reply leaves that is not a valid message, or is neither a method
//     return nor an error, or is a method return to a call flagged no-reply;
//   - a method call ends with no reply, no drop report and no no-reply flag;
//   - anything at all answers a message that is not a valid method call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bus/dispatch/object_table.h"
#include "daemon_objects.h"
#include "pkg/collection/collection.h"
#include "pkg/service/objects.h"
#include "pkg/service/service.h"
#include "pkg/xml/introspection.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/loopback/loopback.h"

namespace {

constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kFixedTime = 1700000000;
constexpr char kDropPrefix[] = "dbus: dropping invalid reply to ";
// Distinct drop reports printed per run; enough to notice a new kind.
constexpr std::size_t kDropsShown = 20;

// The fixed header of every message: endianness, type, flags, version, body
// length, serial, length of the header field array (which is then padded to
// 8 bytes). A copy of what bus/wire knows, on purpose: the checks below
// judge the bytes the daemon's wire code wrote and the flags of the call it
// read, so they must not read them through that code; and an input is cut
// into messages even where wire::FrameLength would refuse the frame.
constexpr std::size_t kTypeOffset = 1;
constexpr std::size_t kFlagsOffset = 2;
constexpr std::size_t kBodyLengthOffset = 4;
constexpr std::size_t kFieldsLengthOffset = 12;
constexpr std::size_t kFixedHeaderSize = 16;
constexpr unsigned char kNoReplyExpected = 0x1;
constexpr unsigned char kMethodReturn = 2;
constexpr unsigned char kError = 3;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The daemon's state and objects, with a fixed clock and session lines
// discarded.
class Daemon {
 public:
  Daemon()
      : state_(service::NewService(
            fuzz::kBasePath, [] { return kFixedTime; }, [](std::string_view) {})),
        table_(kMachineId) {
    service::RegisterObjects(table_, *state_);
  }

  const bus::ObjectTable& table() const { return table_; }

 private:
  std::unique_ptr<service::Service> state_;
  bus::ObjectTable table_;
};

unsigned char ByteAt(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

std::uint64_t Uint32At(std::string_view bytes, std::size_t i, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    v |= std::uint64_t{ByteAt(bytes, i + k)} << (8 * (big_endian ? 3 - k : k));
  }
  return v;
}

// The length of the first message in bytes as its header states it, or all
// of bytes when they hold no complete header or less than it states.
std::size_t FirstMessageLength(std::string_view bytes) {
  if (bytes.size() < kFixedHeaderSize) return bytes.size();
  const bool big_endian = bytes[0] == 'B';
  const std::uint64_t fields = Uint32At(bytes, kFieldsLengthOffset, big_endian);
  const std::uint64_t body = Uint32At(bytes, kBodyLengthOffset, big_endian);
  const std::uint64_t length = kFixedHeaderSize + (fields + 7) / 8 * 8 + body;
  return length <= bytes.size() ? static_cast<std::size_t>(length) : bytes.size();
}

void CheckDropLine(const std::string& line) {
  Check(std::string_view(line).starts_with(kDropPrefix) && line.back() == '\n');
  static std::set<std::string> shown;
  if (shown.size() < kDropsShown && shown.insert(line).second) {
    std::fprintf(stderr, "fuzz_dispatch: %s", line.c_str());
  }
}

void CheckAnswer(const bus::ObjectTable& table, std::string_view message) {
  const loopback::WireAnswer answer = loopback::AnswerWireMessage(table, message);
  if (!answer.was_call) {
    Check(!answer.reply && answer.drop_line.empty());
    return;
  }
  Check(answer.parsed);
  const bool no_reply = (ByteAt(message, kFlagsOffset) & kNoReplyExpected) != 0;
  if (answer.reply) {
    Check(answer.drop_line.empty());
    Check(libdbus::IsValidMessage(*answer.reply));
    const unsigned char type = ByteAt(*answer.reply, kTypeOffset);
    Check(type == kMethodReturn || type == kError);
    Check(!no_reply || type == kError);
  } else if (!answer.drop_line.empty()) {
    CheckDropLine(answer.drop_line);
  } else {
    Check(no_reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Daemon daemon;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  do {
    const std::size_t length = FirstMessageLength(rest);
    CheckAnswer(daemon.table(), rest.substr(0, length));
    rest.remove_prefix(length);
  } while (!rest.empty());
  return 0;
}
