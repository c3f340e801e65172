// Our writer against libdbus: every type and nesting, written by us in both
// byte orders, must demarshal in libdbus to the values we wrote; headers
// from BeginMessage must read back as set; fds go by index.
#include "bus/wire/writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bus/wire/reader.h"
#include "bus/wire/validate.h"
#include "tests/support/cases.h"
#include "tests/support/libdbus/client.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/printers.h"
#include "tests/support/wire_oracle/cases.h"
#include "tests/support/wire_oracle/libdbus_peer.h"
#include "tests/support/wire_oracle/oracle.h"

namespace bus::wire {
namespace {

using libdbus::MarshalMethodCall;
using libdbus::MethodCall;
using testing_support::ToText;
using wire_oracle::AsBytes;
using wire_oracle::Equivalent;
using wire_oracle::NamedValues;

// The result becomes the tail of gtest parameter names, which may hold only letters, digits and
// underscores, so both strings must stay plain identifiers.
const char* NameOf(Endian e) { return e == Endian::kLittle ? "Little" : "Big"; }

// The parameter pairs a named list of values with the byte order to write it in; the two accessors
// unpack it so that the test body can read both by name.
class WireWriterToLibdbus : public ::testing::TestWithParam<std::tuple<NamedValues, Endian>> {
 protected:
  const Value::List& values() const { return std::get<0>(GetParam()).values; }
  Endian endian() const { return std::get<1>(GetParam()); }
};

TEST_P(WireWriterToLibdbus, LibdbusReadsWhatWeWrote) {
  const std::vector<std::uint8_t> bytes = wire_oracle::BuildCall(values(), endian());
  // A D-Bus message opens with a byte that names its byte order. The enumerator is compared as it
  // stands, so Endian's numeric values have to be the wire's own marker bytes.
  EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(endian()));
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  // Fatal, unlike the checks below: if demarshalling failed, the remaining fields of the view
  // would say nothing about the writer.
  ASSERT_TRUE(theirs.ok) << theirs.error;
  EXPECT_TRUE(Equivalent(theirs.values, values()))
      << "libdbus: " << ToText(theirs.values) << "\nwritten: " << ToText(values());
  EXPECT_EQ(theirs.signature, SignatureOf(values()));
  // BuildCall takes no path or member here, so these are the fixed ones it writes. The tests that
  // build a message by hand and compare it with BuildCall's output must use the same two.
  EXPECT_EQ(theirs.path, "/");
  EXPECT_EQ(theirs.member, "M");
  // And so do we.
  Result<wire_oracle::OurView> ours = wire_oracle::ParseAndRead(bytes);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_TRUE(Equivalent(ours->values, values())) << ToText(ours->values);
}

// Combine runs each case once per byte order. The suffix from NameOf keeps the two names apart,
// since gtest requires names within a suite to be unique.
INSTANTIATE_TEST_SUITE_P(
    EveryType, WireWriterToLibdbus,
    ::testing::Combine(::testing::ValuesIn(wire_oracle::EveryTypeCases()),
                       ::testing::Values(Endian::kLittle, Endian::kBig)),
    [](const ::testing::TestParamInfo<std::tuple<NamedValues, Endian>>& param) {
      return std::get<0>(param.param).name + NameOf(std::get<1>(param.param));
    });

// In this machine's byte order (the only one libdbus marshals in), the body
// is exactly the bytes libdbus writes for the same values: the body starts
// on an 8-byte boundary in both messages.
class WireWriterBody : public ::testing::TestWithParam<NamedValues> {};

// Both messages are parsed with ParseHeader just to find where their bodies begin. The headers are
// not compared: two writers may order header fields differently and both be right.
TEST_P(WireWriterBody, IsByteForByteWhatLibdbusWrites) {
  MethodCall call{"", "/", "", "M", GetParam().values, false};
  Result<std::string> theirs = MarshalMethodCall(call, 1, "");
  ASSERT_TRUE(theirs) << theirs.error().message;
  Result<Header> their_header = ParseHeader(AsBytes(*theirs));
  ASSERT_TRUE(their_header) << their_header.error().message;
  // The byte order is taken from the message libdbus produced, not assumed, so the comparison also
  // holds on a big-endian machine.
  const std::vector<std::uint8_t> ours =
      wire_oracle::BuildCall(GetParam().values, their_header->endian);
  Result<Header> our_header = ParseHeader(ours);
  ASSERT_TRUE(our_header) << our_header.error().message;
  const std::string their_body = theirs->substr(their_header->body_offset);
  const std::string our_body(ours.begin() + static_cast<std::ptrdiff_t>(our_header->body_offset),
                             ours.end());
  // Comparing inside EXPECT_TRUE means a mismatch prints the short message instead of two strings
  // of raw binary.
  EXPECT_TRUE(their_body == our_body) << "the bodies differ";
}

INSTANTIATE_TEST_SUITE_P(EveryType, WireWriterBody,
                         ::testing::ValuesIn(wire_oracle::EveryTypeCases()),
                         testing_support::CaseName<NamedValues>);

// The typed calls lay values out as the D-Bus protocol's own examples do.
TEST(WireWriter, LaysOutTheProtocolsExamples) {
  struct Case {
    const char* name;
    Endian endian;
    std::function<void(Writer&)> write;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"StringsFooPlusBar",
       Endian::kLittle,
       [](Writer& w) {
         // A string is a four-byte length, its bytes and a nul, starting on a multiple of four.
         // "foo" fills offsets 0 to 7; "+" ends at 13, so two zeros follow it before the length of
         // "bar" at 16.
         w.String("foo");
         w.String("+");
         w.String("bar");
       },
       {3, 0, 0, 0, 'f', 'o', 'o', 0, 1, 0, 0, 0, '+', 0, 0, 0, 3, 0, 0, 0, 'b', 'a', 'r', 0}},
      {"ArrayOfOneInt64",
       Endian::kBig,
       [](Writer& w) {
         // The array's length sits at offset 0 and the int64 must start at 8, so four zeros lie
         // between. The length is 8, not 12: padding before the first element is not counted.
         // EndArray needs the value BeginArray returned to settle that length.
         const Writer::ArrayStart a = w.BeginArray('x');
         w.Int64(5);
         w.EndArray(a);
       },
       {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"VariantOfUint64",
       Endian::kBig,
       [](Writer& w) { w.Variant(Value::Uint64(5)); },
       {1, 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"EmptyArrayStillPadsToItsElements",
       Endian::kLittle,
       [](Writer& w) {
         // A struct aligns to 8, so even with no elements the zero length is followed by four
         // bytes of padding, and the byte lands at offset 8 rather than 4.
         w.EndArray(w.BeginArray('('));
         w.Byte(1);
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"EveryFixedTypeLittle",
       Endian::kLittle,
       [](Writer& w) {
         // The order of the calls forces padding between types: the byte at 0 is followed by one
         // zero so that the int16 starts at 2, and the uint16 ends at 6, so the bool, four bytes
         // wide on the wire, starts at 8. The uint32 ends at 20, which moves the int64 to 24.
         w.Byte(1);
         w.Int16(-2);
         w.Uint16(3);
         w.Bool(true);
         w.Int32(-4);
         w.Uint32(5);
         w.Int64(-6);
         w.Uint64(7);
         w.Double(1.0);
         // A signature has a one-byte length and no alignment, so it takes offsets 48 to 51
         // directly after the double. The object path's four-byte length then starts at 52 with no
         // padding.
         w.Signature("ai");
         w.ObjectPath("/");
         // Starting a struct emits nothing but padding to a multiple of 8: the path's nul is at
         // 57, so six zeros follow and the byte array's length starts at 64. Its element needs no
         // alignment and comes at 68.
         w.BeginStruct();
         w.ByteArray(std::vector<std::uint8_t>{9});
       },
       {1, 0, 0xfe, 0xff, 3, 0, 0,    0,    1,    0,    0,    0,    0xfc, 0xff, 0xff, 0xff, 5, 0,
        0, 0, 0,    0,    0, 0, 0xfa, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 7,    0,    0, 0,
        0, 0, 0,    0,    0, 0, 0,    0,    0,    0,    0xf0, 0x3f, 2,    'a',  'i',  0,    1, 0,
        0, 0, '/',  0,    0, 0, 0,    0,    0,    0,    1,    0,    0,    0,    9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    // With a message start of 0 and no header, offsets in the expected bytes are the very offsets
    // that alignment is counted from.
    Writer w(out, 0, c.endian);
    c.write(w);
    EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()), c.bytes);
  }
}

// Alignment counts from the message's start, not the buffer's: a message
// that starts at an odd offset lays out as one starting at 0.
TEST(WireWriter, AlignsRelativeToTheMessageStart) {
  const Value::List values = wire_oracle::CreateItemArgs();
  // No byte order is passed here, nor to BeginMessage and Writer below, so the comparison relies
  // on their defaults agreeing.
  const std::vector<std::uint8_t> alone = wire_oracle::BuildCall(values);
  Buffer out;
  // Three bytes put buffer and message alignment out of step: a uint32 at message offset 4 is at
  // buffer offset 7, and aligning by the buffer would push it to 8.
  out.AppendZeros(3);
  OutgoingHeader h;
  // Serial, path and member must equal what BuildCall uses, because whole messages are compared,
  // header included.
  h.serial = 1;
  h.path = "/";
  h.member = "M";
  const std::string signature = SignatureOf(values);
  h.signature = signature;
  const std::size_t start = BeginMessage(out, h);
  EXPECT_EQ(start, 3u);
  Writer w(out, start);
  for (const Value& v : values) w.Write(v);
  // This has to come after the last Write: the header precedes the body but states its length,
  // which is not known until then.
  FinishMessage(out, start);
  EXPECT_EQ(std::vector<std::uint8_t>(out.data() + start, out.data() + out.size()), alone);
}

struct HeaderCase {
  const char* name;
  OutgoingHeader header;
};

class WireBeginMessage : public ::testing::TestWithParam<std::tuple<HeaderCase, Endian>> {};

// One body serves all four message types. The bytes are read twice, by libdbus and by
// ParseMessage, and the two readings are then held against each other as well as against the
// header that was set.
TEST_P(WireBeginMessage, LibdbusReadsTheHeaderAsSet) {
  const OutgoingHeader& h = std::get<0>(GetParam()).header;
  const Value::List body = {Value::String("error text"), Value::Uint32(3)};
  const std::vector<std::uint8_t> bytes =
      wire_oracle::BuildMessage(h, body, std::get<1>(GetParam()));
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  ASSERT_TRUE(theirs.ok) << theirs.error;
  EXPECT_EQ(theirs.type, static_cast<int>(h.type));
  EXPECT_EQ(theirs.serial, h.serial);
  EXPECT_EQ(theirs.no_reply, (h.flags & flags::kNoReplyExpected) != 0);
  EXPECT_EQ(theirs.no_auto_start, (h.flags & flags::kNoAutoStart) != 0);
  EXPECT_EQ(theirs.path, h.path);
  EXPECT_EQ(theirs.interface, h.interface);
  EXPECT_EQ(theirs.member, h.member);
  EXPECT_EQ(theirs.error_name, h.error_name);
  EXPECT_EQ(theirs.destination, h.destination);
  // A header without a reply serial is expected to read as 0. That cannot hide a real one, since
  // D-Bus forbids 0 as a serial.
  EXPECT_EQ(theirs.reply_serial, h.reply_serial.value_or(0));
  EXPECT_TRUE(Equivalent(theirs.values, body));
  Result<Header> ours = ParseMessage(bytes);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(wire_oracle::HeaderDifference(*ours, theirs), "");
}

// The serial is one below the largest uint32, so a signed or narrowed conversion would show. Both
// flags are set here, so the flag checks see them raised.
OutgoingHeader Call() {
  OutgoingHeader h;
  h.type = MessageType::kMethodCall;
  h.serial = 0xfffffffe;
  h.path = "/org/freedesktop/secrets";
  h.interface = "org.freedesktop.Secret.Service";
  h.member = "OpenSession";
  h.destination = "org.freedesktop.secrets";
  h.flags = flags::kNoReplyExpected | flags::kNoAutoStart;
  return h;
}
// The reply serial is the largest uint32, which must come back whole rather than as -1 or as
// absent.
OutgoingHeader Return() {
  OutgoingHeader h;
  h.type = MessageType::kMethodReturn;
  h.serial = 2;
  h.reply_serial = 0xffffffff;
  h.destination = ":1.42";
  return h;
}
OutgoingHeader Error() {
  OutgoingHeader h;
  h.type = MessageType::kError;
  h.serial = 3;
  h.reply_serial = 1;
  h.error_name = "org.freedesktop.Secret.Error.NoSuchObject";
  h.destination = ":1.42";
  return h;
}
OutgoingHeader Signal() {
  OutgoingHeader h;
  h.type = MessageType::kSignal;
  h.serial = 4;
  h.path = "/org/freedesktop/secrets/collection/default";
  h.interface = "org.freedesktop.Secret.Collection";
  h.member = "ItemCreated";
  return h;
}

INSTANTIATE_TEST_SUITE_P(EveryType, WireBeginMessage,
                         ::testing::Combine(::testing::Values(HeaderCase{"MethodCall", Call()},
                                                              HeaderCase{"MethodReturn", Return()},
                                                              HeaderCase{"Error", Error()},
                                                              HeaderCase{"Signal", Signal()}),
                                            ::testing::Values(Endian::kLittle, Endian::kBig)),
                         [](const ::testing::TestParamInfo<std::tuple<HeaderCase, Endian>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  NameOf(std::get<1>(param.param));
                         });

// UNIX_FDS goes in when the message is finished: the header grows by 8 and
// the body moves with it, unchanged and as aligned as before.
TEST(WireFinishMessage, AddsUnixFdsMovingTheBodyByEight) {
  for (Endian endian : {Endian::kLittle, Endian::kBig}) {
    SCOPED_TRACE(NameOf(endian));
    // The struct makes the body depend on alignment: its byte is at 0, its uint64 at 8 and the
    // string at 16. A shift by anything but a multiple of 8 would leave that padding wrong.
    const Value::List values = {Value::Struct({Value::Byte(1), Value::Uint64(2)}),
                                Value::String("after")};
    const std::vector<std::uint8_t> without = wire_oracle::BuildCall(values, endian);
    OutgoingHeader h;
    h.serial = 1;
    h.path = "/";
    h.member = "M";
    // Written out by hand, so it must be kept in step with the values above.
    h.signature = "(yt)s";
    Buffer out;
    const std::size_t start = BeginMessage(out, h, endian);
    Writer w(out, start, endian);
    for (const Value& v : values) w.Write(v);
    // The 3 is just a count for the header; no descriptors exist in this test, and none of the
    // values refers to one.
    FinishMessage(out, start, 3);
    const std::vector<std::uint8_t> with(out.data(), out.data() + out.size());
    // The new field is a code byte, a one-character signature in three bytes (length, 'u', nul)
    // and a uint32: 8 bytes in all. Header fields start on multiples of 8 and the header is padded
    // to one, so the growth is exactly 8.
    ASSERT_EQ(with.size(), without.size() + 8);
    Result<Header> h_with = ParseMessage(with, 3);
    ASSERT_TRUE(h_with) << h_with.error().message;
    Result<Header> h_without = ParseMessage(without);
    ASSERT_TRUE(h_without);
    EXPECT_EQ(h_with->unix_fds, 3u);
    EXPECT_EQ(h_with->body_offset, h_without->body_offset + 8);
    EXPECT_EQ(h_with->body_length, h_without->body_length);
    // The length compared comes from the first range. The other tail is equally long, as total
    // size and body offset both grew by 8.
    EXPECT_TRUE(std::equal(with.begin() + static_cast<std::ptrdiff_t>(h_with->body_offset),
                           with.end(),
                           without.begin() + static_cast<std::ptrdiff_t>(h_without->body_offset)));
    // Without the fds it names, the message is refused.
    EXPECT_FALSE(ParseMessage(with, 0));
  }
}

// Fds go by index into the fds the writer collected; through a socket,
// libdbus reads each 'h' as (a duplicate of) the fd at its index.
TEST(WireWriter, LibdbusReadsFdsByIndex) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UnixFd read_end(pipe_fds[0]);
  const UnixFd write_end(pipe_fds[1]);
  const UnixFd memfd(::memfd_create("wire-writer", MFD_CLOEXEC));
  ASSERT_GE(memfd.get(), 0);
  // Fds appear bare, in an array, in a variant and in a dict entry. Five handles name three
  // descriptors, so the indices in order of writing are 0, then 1 and 2, then 2, then 1.
  const Value::List values = {
      Value::Fd(memfd),
      Value::Array("h", {Value::Fd(read_end), Value::Fd(write_end)}),
      Value::Variant(Value::Fd(write_end)),
      Value::Array("{sh}", {Value::DictEntry(Value::String("k"), Value::Fd(read_end))}),
  };
  for (Endian endian : {Endian::kLittle, Endian::kBig}) {
    SCOPED_TRACE(NameOf(endian));
    // Declared inside the loop so that each byte order starts with an empty list and the count
    // below is of one message's fds.
    std::vector<UnixFd> fds;
    const std::vector<std::uint8_t> bytes = wire_oracle::BuildCall(values, endian, &fds);
    // Each distinct fd once, in the order first written: an fd written
    // twice is sent once, and both values name its index.
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0], memfd);
    EXPECT_EQ(fds[1], read_end);
    EXPECT_EQ(fds[2], write_end);
    Result<Header> h = ParseMessage(bytes, fds.size());
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->unix_fds, 3u);
    // The message bytes hold indices, not descriptors. Descriptors can travel only beside the
    // bytes over a Unix socket, so this test needs a connected peer where the others demarshal
    // from memory.
    auto peer = wire_oracle::LibdbusPeer::Connect();
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    Result<Value::List> theirs = (*peer)->SendToLibdbus(bytes, fds);
    ASSERT_TRUE(theirs) << theirs.error().message;
    EXPECT_TRUE(Equivalent(*theirs, values)) << ToText(*theirs);
  }
}

// An echo of a body read with its fds (OpenSession's variant) names the same
// files with indices renumbered to one per distinct fd, in the order first
// met, so it never carries more fds than the call did.
struct EchoCase {
  const char* name;
  std::size_t call_fds;                // fds the call brought
  std::vector<std::uint32_t> indices;  // the call's "ah"
  std::vector<std::uint32_t> written;  // the echo's "ah"
  std::vector<std::size_t> echo_fds;   // the echo's fds, as call fd indices
};

class WireWriterEcho : public ::testing::TestWithParam<EchoCase> {};

// A hand-made "ah" body is read into a Value with the call's fds, then written by a second Writer
// that starts with no fds of its own. Its indices and its fd list are checked separately.
TEST_P(WireWriterEcho, CarriesEachDistinctFdOnce) {
  const EchoCase& c = GetParam();
  std::vector<UnixFd> call_fds;
  for (std::size_t i = 0; i < c.call_fds; ++i) {
    // Separate opens of the same file give separate descriptors. The cases expect them to stay
    // apart, so the writer must not merge fds merely because they lead to one file.
    call_fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(call_fds.back().get(), 0);
  }
  Buffer body;
  Writer in(body, 0);
  const Writer::ArrayStart a = in.BeginArray('h');
  // On the wire an 'h' is a uint32 index, so writing raw numbers allows repeated and out-of-order
  // indices that writing fds would renumber. The Reader below is told little-endian, which has to
  // match this Writer's default.
  for (std::uint32_t i : c.indices) in.Uint32(i);
  in.EndArray(a);
  Reader r(body.bytes(), 0, Endian::kLittle, call_fds);
  const Value echoed = r.Read("ah");
  ASSERT_FALSE(r.failed());

  Buffer out;
  Writer w(out, 0);
  w.Write(echoed);
  // Four bytes of array length plus four per index: 253 indices make 1016 bytes. Being fatal, it
  // also keeps the loop below from reading past the end.
  ASSERT_EQ(out.size(), 4 + 4 * c.written.size());
  std::vector<std::uint32_t> written;
  for (std::size_t at = 4; at < out.size(); at += 4) {
    const std::uint8_t* b = out.data() + at;  // little-endian
    // The top byte is widened to unsigned before the shift; as an int, a value of 0x80 or more
    // would be shifted into the sign bit.
    written.push_back(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  }
  EXPECT_EQ(written, c.written);
  // Fatal because the loop below indexes both lists by the expected count.
  ASSERT_EQ(w.fds().size(), c.echo_fds.size());
  EXPECT_LE(w.fds().size(), c.call_fds);
  for (std::size_t i = 0; i < c.echo_fds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.fds()[i], call_fds[c.echo_fds[i]]);
  }
}

// The parentheses matter: in braces, n and 0 would be taken as two elements instead of a count and
// a fill value.
std::vector<std::uint32_t> Zeros(std::size_t n) { return std::vector<std::uint32_t>(n, 0); }

// In Mixed, the call's indices 0, 2, 0, 1, 2, 1 meet fd 0 first, then 2, then 1, which become 0, 1
// and 2. The echo therefore writes 0, 1, 0, 2, 1, 2 and carries the call's fds in the order 0, 2,
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireWriterEcho,
    ::testing::Values(EchoCase{"Single", 1, {0}, {0}, {0}},
                      EchoCase{"SeventeenOfOne", 1, Zeros(17), Zeros(17), {0}},
                      EchoCase{"TwoHundredFiftyThreeOfOne", 1, Zeros(253), Zeros(253), {0}},
                      EchoCase{"Repeated", 2, {1, 1, 0, 0, 1}, {0, 0, 1, 1, 0}, {1, 0}},
                      EchoCase{"Mixed", 3, {0, 2, 0, 1, 2, 1}, {0, 1, 0, 2, 1, 2}, {0, 2, 1}},
                      EchoCase{"OutOfOrder", 3, {2, 1, 0}, {0, 1, 2}, {2, 1, 0}},
                      EchoCase{"UnusedFdLeftOut", 3, {2, 2}, {0, 0}, {2}}),
    testing_support::CaseName<EchoCase>);

}  // namespace
}  // namespace bus::wire
