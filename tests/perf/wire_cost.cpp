// What validating and reading a typical incoming call costs, ours against
// libdbus's, in instructions. Run it under callgrind and read the inclusive
// cost of each Measure* function, divided by the rounds:
//
//   valgrind --tool=callgrind --callgrind-out-file=wire.out build/tests/perf/wire_cost
//   callgrind_annotate --inclusive=yes wire.out | grep Measure
//
// The call is CreateItem as the bus delivers it: "a{sv}(oayays)b" with a
// label, two attributes and a 7-byte secret, with a sender and a
// destination.
#include <dbus/dbus.h>

#include <cstdio>
#include <string>

#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/libdbus/marshal.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/wire_oracle/cases.h"
#include "tests/support/wire_oracle/oracle.h"

namespace {

constexpr int kRounds = 1000;

using wire_oracle::AsBytes;

// Each returns something that depends on the work, so that none is
// optimised away.
[[gnu::noinline]] std::size_t MeasureOurValidation(const std::string& bytes) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    bus::Result<bus::wire::Header> h = bus::wire::ParseMessage(AsBytes(bytes));
    sum += h ? h->body_offset : 0;
  }
  return sum;
}

// The header alone, its fields read straight and by the general walk: what
// the straight reading saves (bus/wire/header.h, FieldReading).
[[gnu::noinline]] std::size_t MeasureOurHeader(const std::string& bytes,
                                               bus::wire::FieldReading reading) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    bus::Result<bus::wire::Header> h = bus::wire::ParseHeader(AsBytes(bytes), reading);
    sum += h ? h->body_offset : 0;
  }
  return sum;
}

[[gnu::noinline]] std::size_t MeasureOurHeaderStraight(const std::string& bytes) {
  return MeasureOurHeader(bytes, bus::wire::FieldReading::kStraight);
}

[[gnu::noinline]] std::size_t MeasureOurHeaderWalk(const std::string& bytes) {
  return MeasureOurHeader(bytes, bus::wire::FieldReading::kWalk);
}

[[gnu::noinline]] std::size_t MeasureOurBodyValidation(const std::string& bytes,
                                                       const bus::wire::Header& h) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    sum += bus::wire::ValidateBody(AsBytes(bytes), h.body_offset, h.body_length, h.signature,
                                   h.endian, 0)
               .ok();
  }
  return sum;
}

[[gnu::noinline]] std::size_t MeasureOurValidationAndRead(const std::string& bytes) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    bus::Result<bus::wire::Header> h = bus::wire::ParseMessage(AsBytes(bytes));
    if (!h) continue;
    bus::wire::Reader r(AsBytes(bytes), h->body_offset, h->endian);
    for (const bus::Value& v : r.ReadAll(h->signature)) sum += v.signature().size();
  }
  return sum;
}

[[gnu::noinline]] std::size_t MeasureLibdbusDemarshal(const std::string& bytes) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    libdbus::MessagePtr msg(
        dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    sum += msg ? 1 : 0;
  }
  return sum;
}

[[gnu::noinline]] std::size_t MeasureLibdbusDemarshalAndRead(const std::string& bytes) {
  std::size_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    libdbus::MessagePtr msg(
        dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (msg) sum += libdbus::ReadArgs(msg.get()).size();
  }
  return sum;
}

}  // namespace

int main() {
  const libdbus::MethodCall call{
      "org.freedesktop.secrets",           "/org/freedesktop/secrets/collection/default",
      "org.freedesktop.Secret.Collection", "CreateItem",
      wire_oracle::CreateItemArgs(),       false};
  bus::Result<std::string> bytes = libdbus::MarshalMethodCall(call, 42, ":1.17");
  if (!bytes) return 1;
  const bus::Result<bus::wire::Header> h = bus::wire::ParseMessage(AsBytes(*bytes));
  if (!h) {
    std::fprintf(stderr, "wire_cost: cannot build the call\n");
    return 1;
  }
  const std::size_t sum = MeasureOurValidation(*bytes) + MeasureOurHeaderStraight(*bytes) +
                          MeasureOurHeaderWalk(*bytes) + MeasureOurBodyValidation(*bytes, *h) +
                          MeasureOurValidationAndRead(*bytes) + MeasureLibdbusDemarshal(*bytes) +
                          MeasureLibdbusDemarshalAndRead(*bytes);
  std::printf("%zu bytes, %d rounds of each (checksum %zu)\n", bytes->size(), kRounds, sum);
  return 0;
}
