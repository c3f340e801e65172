// One message as bytes (as many as its header says; the rest of the input
// is ignored), through our wire layer and through libdbus's demarshaller,
// which must agree on it.
//
// It traps when
//   - we accept a message that libdbus refuses;
//   - we refuse one that libdbus accepts, other than for the one place we
//     are deliberately stricter (an 'h' value must index an fd that came
//     with the message; libdbus does not check the index), which is checked
//     to be exactly that: the same bytes pass with fds for the indexes;
//   - we and libdbus read different header fields or values;
//   - FrameLength disagrees with libdbus's count of the message's bytes;
//   - ParseHeader's straight reading of the header fields and its general
//     walk differ in anything: acceptance, the error, the header read;
//   - the values, written back by our writer into a new message of the
//     other byte order, are not a message that both we and libdbus accept
//     and read as the same values.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bus/value.h"
#include "bus/wire/byte_order.h"
#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "bus/wire/validate.h"
#include "tests/support/printers.h"
#include "tests/support/wire_oracle/oracle.h"

namespace {

using bus::wire::Endian;
using bus::wire::Header;

constexpr char kFdIndexRule[] = "unix fd index is not below the number of fds";

// Says why before trapping, for whoever reproduces a finding.
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "fuzz_wire: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}

// libdbus's count of a message's bytes, from its first 16, agrees with ours
// wherever ours has one; where ours fails, libdbus's fails too, or we
// refused what it does not look at (the protocol version, a header field
// array over 64 MiB).
void CheckFrameLength(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < bus::wire::kFixedHeaderBytes) return;
  const bus::Progress<std::size_t> ours = bus::wire::FrameLength(bytes);
  const int theirs = dbus_message_demarshal_bytes_needed(
      reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  if (!ours.failed()) {
    Check(ours.ready() && static_cast<std::size_t>(theirs) == *ours,
          "libdbus counts another frame length");
    return;
  }
  const bool big = bytes[0] == 'B';
  const auto fields =
      bus::wire::Load<std::uint32_t>(bytes.data() + 12, big ? Endian::kBig : Endian::kLittle);
  Check(
      theirs == -1 || bytes[3] != bus::wire::kProtocolVersion || fields > bus::wire::kMaxArrayBytes,
      "libdbus frames what we do not");
}

// The values in a new message of the other byte order, with the header
// fields we know.
void CheckWrittenBack(const Header& h, const bus::Value::List& values) {
  bus::wire::OutgoingHeader out;
  out.type = h.type;
  out.flags = h.flags;
  out.serial = h.serial;
  out.path = h.path;
  out.interface = h.interface;
  out.member = h.member;
  out.error_name = h.error_name;
  out.destination = h.destination;
  out.reply_serial = h.reply_serial;
  const Endian other = h.endian == Endian::kLittle ? Endian::kBig : Endian::kLittle;
  std::vector<bus::UnixFd> fds;
  const std::vector<std::uint8_t> bytes = wire_oracle::BuildMessage(out, values, other, &fds);
  Check(fds.empty(), "fds written back");
  bus::Result<wire_oracle::OurView> ours = wire_oracle::ParseAndRead(bytes);
  if (!ours) Check(false, "we refuse what we wrote", ours.error().message);
  const Header& back = ours->header;
  Check(back.type == h.type && back.flags == h.flags && back.serial == h.serial &&
            back.path == h.path && back.interface == h.interface && back.member == h.member &&
            back.error_name == h.error_name && back.destination == h.destination &&
            back.reply_serial == h.reply_serial && back.signature == h.signature,
        "the header written back differs");
  Check(wire_oracle::Equivalent(ours->values, values), "the values written back differ");
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  Check(theirs.ok, "libdbus refuses what we wrote", theirs.error);
  const std::string header_difference = wire_oracle::HeaderDifference(back, theirs);
  Check(header_difference.empty(), "libdbus reads the header written back differently",
        header_difference);
  Check(wire_oracle::Equivalent(theirs.values, values),
        "libdbus reads the values written back differently");
}

// We refused what libdbus accepts: it must be an 'h' index and nothing
// else. Then the values still compare, read with as many (empty) fds as a
// message may carry, when the indexes are below that.
void CheckDeliberateStrictness(std::span<const std::uint8_t> bytes, const bus::BusError& error,
                               const wire_oracle::LibdbusView& theirs) {
  Check(error.message.find(kFdIndexRule) != std::string::npos, "we refuse what libdbus accepts",
        error.message);
  const bus::Result<Header> h = bus::wire::ParseHeader(bytes);
  Check(h.ok() && h->unix_fds == 0, "an fd index refused, but not the header");
  Check(bus::wire::ValidateBody(bytes, h->body_offset, h->body_length, h->signature, h->endian,
                                SIZE_MAX)
            .ok(),
        "an fd index refused, but not only that");
  static const std::vector<bus::UnixFd> kNoFds(bus::wire::kMaxFdsPerMessage);
  if (!bus::wire::ValidateBody(bytes, h->body_offset, h->body_length, h->signature, h->endian,
                               kNoFds.size())) {
    return;
  }
  const bus::Result<bus::Value::List> values = wire_oracle::ReadBody(bytes, *h, kNoFds);
  Check(values.ok(), "our reader fails on a valid body");
  Check(wire_oracle::Equivalent(*values, theirs.values), "the values differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  CheckFrameLength(bytes);
  // One message is as long as its header says; libdbus would take what
  // follows as the start of the next one, which ParseMessage never sees.
  const bus::Progress<std::size_t> frame = bus::wire::FrameLength(bytes);
  if (frame.ready() && *frame < size) bytes = bytes.first(*frame);
  const std::string reading_difference = wire_oracle::FieldReadingDifference(bytes);
  Check(reading_difference.empty(), "the two readings of the header fields differ",
        reading_difference);
  const bus::Result<Header> ours = bus::wire::ParseMessage(bytes);
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  if (!ours) {
    if (theirs.ok) CheckDeliberateStrictness(bytes, ours.error(), theirs);
    return 0;
  }
  Check(theirs.ok, "we accept what libdbus refuses", theirs.error);
  const std::string header_difference = wire_oracle::HeaderDifference(*ours, theirs);
  Check(header_difference.empty(), "the headers differ", header_difference);
  const bus::Progress<std::size_t> length = bus::wire::FrameLength(bytes);
  Check(length.ready() && *length == bytes.size(),
        "an accepted message's frame length is not its size");
  const bus::Result<bus::Value::List> values = wire_oracle::ReadBody(bytes, *ours);
  Check(values.ok(), "our reader fails on a valid body");
  if (!wire_oracle::Equivalent(*values, theirs.values)) {
    Check(false, "the values differ",
          testing_support::ToText(*values) + " vs " + testing_support::ToText(theirs.values));
  }
  CheckWrittenBack(*ours, *values);
  return 0;
}
