// Our reader against libdbus: messages libdbus marshals, which we must
// accept and read as the values libdbus reads back; typed reads in both
// byte orders from known bytes; and reads the layout does not allow.
#include "bus/wire/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/wire/signature.h"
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

class WireReaderFromLibdbus : public ::testing::TestWithParam<NamedValues> {
 protected:
  std::string Marshal() const {
    MethodCall call{"org.example.Peer", "/org/example", "org.example.I", "Call",
                    GetParam().values,  false};
    Result<std::string> bytes = MarshalMethodCall(call, 7, ":1.5");
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? *bytes : std::string();
  }
};

TEST_P(WireReaderFromLibdbus, ReadsTheValuesLibdbusWrote) {
  const std::string bytes = Marshal();
  Result<wire_oracle::OurView> ours = wire_oracle::ParseAndRead(AsBytes(bytes));
  ASSERT_TRUE(ours) << ours.error().message;
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(AsBytes(bytes));
  ASSERT_TRUE(theirs.ok) << theirs.error;
  EXPECT_EQ(wire_oracle::HeaderDifference(ours->header, theirs), "");
  EXPECT_TRUE(Equivalent(ours->values, theirs.values))
      << "ours: " << ToText(ours->values) << "\nlibdbus: " << ToText(theirs.values);
  EXPECT_TRUE(Equivalent(ours->values, GetParam().values));
}

// Skip steps over each value exactly: after skipping all but the last, the
// last reads as it was written, and ends the body.
TEST_P(WireReaderFromLibdbus, SkipsEachValueExactly) {
  const Value::List& values = GetParam().values;
  if (values.empty()) return;
  const std::string bytes = Marshal();
  Result<Header> h = ParseMessage(AsBytes(bytes));
  ASSERT_TRUE(h) << h.error().message;
  Reader r(AsBytes(bytes), h->body_offset, h->endian);
  for (std::size_t i = 0; i + 1 < values.size(); ++i) r.Skip(values[i].signature());
  EXPECT_TRUE(Equivalent(r.Read(values.back().signature()), values.back()));
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.position(), bytes.size());
  EXPECT_TRUE(r.AtEnd());
}

INSTANTIATE_TEST_SUITE_P(EveryType, WireReaderFromLibdbus,
                         ::testing::ValuesIn(wire_oracle::EveryTypeCases()),
                         testing_support::CaseName<NamedValues>);

// The typed reads, from bytes written out by hand in each byte order.
struct KnownBytes {
  const char* name;
  Endian endian;
  std::vector<std::uint8_t> bytes;
};
void PrintTo(const KnownBytes& c, std::ostream* os) { *os << c.name; }

class WireReaderTyped : public ::testing::TestWithParam<KnownBytes> {};

TEST_P(WireReaderTyped, ReadsEachTypeInItsByteOrder) {
  const std::vector<std::uint8_t>& b = GetParam().bytes;
  Reader r(b, 0, GetParam().endian);
  EXPECT_EQ(r.Byte(), 0x01);
  EXPECT_EQ(r.Uint16(), 0x0203);
  EXPECT_EQ(r.Uint32(), 0x04050607u);
  EXPECT_EQ(r.Int64(), -2);
  EXPECT_EQ(r.Int16(), -3);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Int32(), -4);
  EXPECT_EQ(r.Double(), 1.0);
  EXPECT_EQ(r.Uint64(), 0x1112131415161718u);
  EXPECT_EQ(r.String(), "ab");
  EXPECT_EQ(r.Signature(), "ai");
  const Reader::ArrayEnd array = r.BeginArray('i');
  std::vector<std::int32_t> ints;
  while (r.More(array)) ints.push_back(r.Int32());
  EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 2}));
  const std::span<const std::uint8_t> bytes = r.ByteArray();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{9, 8, 7}));
  r.BeginStruct();
  EXPECT_EQ(r.position(), 80u);
  EXPECT_EQ(r.VariantSignature(), "y");
  EXPECT_EQ(r.Byte(), 0x2a);
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.AtEnd());
}

// y q u x n b i d t s g ai ay ( v ), offsets from 0.
std::vector<std::uint8_t> KnownLayout(bool big) {
  auto n = [big](std::vector<std::uint8_t> le) {
    if (big) std::reverse(le.begin(), le.end());
    return le;
  };
  std::vector<std::uint8_t> b;
  auto add = [&b](std::vector<std::uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
  };
  add({0x01, 0x00});                                         // y, pad
  add(n({0x03, 0x02}));                                      // q at 2
  add(n({0x07, 0x06, 0x05, 0x04}));                          // u at 4
  add(n({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));  // x at 8
  add(n({0xfd, 0xff}));                                      // n at 16
  add({0, 0});                                               // pad
  add(n({0x01, 0, 0, 0}));                                   // b at 20
  add(n({0xfc, 0xff, 0xff, 0xff}));                          // i at 24
  add({0, 0, 0, 0});                                         // pad
  add(n({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));                    // d at 32
  add(n({0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));  // t at 40
  add(n({2, 0, 0, 0}));                                      // s at 48
  add({'a', 'b', 0});                                        // at 52
  add({2, 'a', 'i', 0});                                     // g at 55
  add({0});                                                  // pad
  add(n({8, 0, 0, 0}));                                      // ai at 60, elements at 64
  add(n({1, 0, 0, 0}));
  add(n({2, 0, 0, 0}));
  add(n({3, 0, 0, 0}));    // ay at 72
  add({9, 8, 7});          // at 76
  add({0});                // struct pad, from 79 to 80
  add({1, 'y', 0, 0x2a});  // v at 80
  return b;
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, WireReaderTyped,
                         ::testing::Values(KnownBytes{"Little", Endian::kLittle,
                                                      KnownLayout(false)},
                                           KnownBytes{"Big", Endian::kBig, KnownLayout(true)}),
                         testing_support::CaseName<KnownBytes>);

// Reads that the bytes do not allow fail, give a zero value, and stay in
// bounds (ASan would see any read past the buffer).
TEST(WireReader, ReadsPastTheEndFailWithZeroValues) {
  const std::vector<std::uint8_t> four = {0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char* name;
    std::function<bool(Reader&)> read;  // true when the value is the zero one
  };
  const Case cases[] = {
      {"Uint64", [](Reader& r) { return r.Uint64() == 0; }},
      {"Double", [](Reader& r) { return r.Double() == 0.0; }},
      {"StringLongerThanTheBytes", [](Reader& r) { return r.String().empty(); }},
      {"ArrayLongerThanTheBytes",
       [](Reader& r) {
         r.BeginArray('y');
         return true;
       }},
      {"ByteArrayLongerThanTheBytes", [](Reader& r) { return r.ByteArray().empty(); }},
      {"SignatureLongerThanTheBytes", [](Reader& r) { return r.Signature().empty(); }},
      {"FdWithoutFds", [](Reader& r) { return r.Fd().get() == -1; }},
      {"ReadOfAnUnknownType", [](Reader& r) { return !r.Read("z").valid(); }},
      {"ReadOfAnEmptyType", [](Reader& r) { return !r.Read("").valid(); }},
      {"ReadOfABrokenStruct", [](Reader& r) { return !r.Read("(").valid(); }},
      {"ReadAllOfANonSignature", [](Reader& r) { return r.ReadAll("{").empty(); }},
      {"SkipPastTheEnd",
       [](Reader& r) {
         r.Skip("x");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(four, 0, Endian::kLittle);
    // As a length, 0xffffffff is too long for any string or array in four
    // bytes, and as an fd index there is no fd.
    EXPECT_TRUE(c.read(r));
    EXPECT_TRUE(r.failed());
    // Once failed, every read gives zero.
    EXPECT_EQ(r.Byte(), 0);
    EXPECT_TRUE(r.failed());
  }
}

// Lengths at the top of the 32-bit range, before a few zero bytes, are too
// long for every read that takes a length, in either byte order and
// whatever the width of size_t: where it has 32 bits, 0xffffffff plus the
// NUL after a text wraps to 0.
TEST(WireReader, LengthsNearTheTopOfTheRangeFail) {
  struct Case {
    const char* name;
    std::function<bool(Reader&)> read;  // true when the value is the zero one
  };
  const Case cases[] = {
      {"String", [](Reader& r) { return r.String().empty(); }},
      {"ObjectPath", [](Reader& r) { return r.ObjectPath().empty(); }},
      {"ReadOfAString", [](Reader& r) { return r.Read("s").as_string().empty(); }},
      {"ReadOfAnObjectPath", [](Reader& r) { return r.Read("o").as_string().empty(); }},
      {"SkipOfAString",
       [](Reader& r) {
         r.Skip("s");
         return true;
       }},
      {"ByteArray", [](Reader& r) { return r.ByteArray().empty(); }},
      {"ReadOfAByteArray", [](Reader& r) { return r.Read("ay").as_bytes().empty(); }},
      {"ReadOfAStringArray", [](Reader& r) { return r.Read("as").array_size() == 0; }},
      {"SkipOfAStringArray",
       [](Reader& r) {
         r.Skip("as");
         return true;
       }},
  };
  for (const std::uint32_t length : {0xffffffffu, 0xfffffffeu, 0xfffffff8u}) {
    for (const Endian endian : {Endian::kLittle, Endian::kBig}) {
      std::vector<std::uint8_t> bytes(12, 0);
      for (int i = 0; i < 4; ++i) {
        const int shift = endian == Endian::kLittle ? 8 * i : 24 - 8 * i;
        bytes[i] = static_cast<std::uint8_t>(length >> shift);
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " of length 0x" << std::hex << length
                                        << (endian == Endian::kLittle ? " little" : " big"));
        Reader r(bytes, 0, endian);
        EXPECT_TRUE(c.read(r));
        EXPECT_TRUE(r.failed());
      }
    }
  }
}

TEST(WireReader, ReaderStartingPastTheMessageFails) {
  const std::vector<std::uint8_t> two = {1, 2};
  Reader r(two, 3, Endian::kLittle);
  EXPECT_EQ(r.Byte(), 0);
  EXPECT_TRUE(r.failed());
}

// A body that never passed ValidateBody can nest variants without end;
// Read and Skip give up instead of recursing into it.
TEST(WireReader, UnvalidatedDeepNestingDoesNotRecurseWithoutBound) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < 100000; ++i) b.insert(b.end(), {1, 'v', 0});
  for (bool skip : {false, true}) {
    Reader r(b, 0, Endian::kLittle);
    if (skip) {
      r.Skip("v");
    } else {
      r.Read("v");
    }
    EXPECT_TRUE(r.failed());
  }
}

// Fds from libdbus, through a socket: each 'h' reads as the fd at its
// index, a share of the one that arrived.
TEST(WireReader, ReadsUnixFdsLibdbusSent) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UnixFd read_end(pipe_fds[0]);
  const UnixFd write_end(pipe_fds[1]);
  const UnixFd memfd(::memfd_create("wire-reader", MFD_CLOEXEC));
  ASSERT_GE(memfd.get(), 0);
  const Value::List values = {
      Value::Fd(read_end),
      Value::String("between"),
      Value::Array("h", {Value::Fd(memfd), Value::Fd(write_end)}),
      Value::Variant(Value::Fd(read_end)),
      Value::Struct({Value::Byte(1), Value::Fd(memfd)}),
  };
  auto peer = wire_oracle::LibdbusPeer::Connect();
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  Result<wire_oracle::LibdbusPeer::Received> got = (*peer)->ReceiveFromLibdbus(values);
  ASSERT_TRUE(got) << got.error().message;
  Result<wire_oracle::OurView> ours = wire_oracle::ParseAndRead(got->bytes, got->fds);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->header.unix_fds, got->fds.size());
  EXPECT_TRUE(Equivalent(ours->values, values)) << ToText(ours->values);
  // The wrong number of fds is refused.
  EXPECT_FALSE(ParseMessage(got->bytes, got->fds.size() - 1));
}

}  // namespace
}  // namespace bus::wire
