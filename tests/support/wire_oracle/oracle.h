// libdbus as the oracle for bus/wire: what libdbus makes of a message's
// bytes, our own reading of the same bytes, and ways to build messages
// (valid or not) with our writer, in forms that compare.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/result.h"
#include "bus/value.h"
#include "bus/wire/header.h"
#include "bus/wire/writer.h"

namespace wire_oracle {

using bus::Value;
using bus::wire::Endian;

/// A message as libdbus demarshals it.
struct LibdbusView {
  bool ok = false;
  std::string error;  // libdbus's reason, when !ok
  int type = 0;
  bool no_reply = false;
  bool no_auto_start = false;
  bool allow_interactive_authorization = false;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;  // 0: none
  std::string path, interface, member, error_name, destination, sender, signature;
  Value::List values;
};
LibdbusView LibdbusDemarshal(std::span<const std::uint8_t> bytes);

/// What differs between our header and libdbus's reading of it; empty when
/// nothing does.
std::string HeaderDifference(const bus::wire::Header& ours, const LibdbusView& theirs);

/// What differs between ParseHeader's two ways of reading the header
/// fields (FieldReading): acceptance, the error's message, or any part of
/// the header; empty when nothing does.
std::string FieldReadingDifference(std::span<const std::uint8_t> bytes);

/// A message as we read it: ParseMessage, then Reader::Read for each
/// complete type of the body's signature.
struct OurView {
  bus::wire::Header header;
  Value::List values;
};
bus::Result<OurView> ParseAndRead(std::span<const std::uint8_t> bytes,
                                  std::span<const bus::UnixFd> fds = {});
/// The body's values, read with Reader::Read one complete type at a time.
bus::Result<Value::List> ReadBody(std::span<const std::uint8_t> bytes,
                                  const bus::wire::Header& header,
                                  std::span<const bus::UnixFd> fds = {});

/// A whole message written by our writer: header h (its signature is set
/// from values), values, and the UNIX_FDS field for the fds the writer
/// collected, which go to *fds.
std::vector<std::uint8_t> BuildMessage(bus::wire::OutgoingHeader h, const Value::List& values,
                                       Endian endian = Endian::kLittle,
                                       std::vector<bus::UnixFd>* fds = nullptr);
/// A method call to "/" member "M" carrying values.
std::vector<std::uint8_t> BuildCall(const Value::List& values, Endian endian = Endian::kLittle,
                                    std::vector<bus::UnixFd>* fds = nullptr);

/// A message byte by byte, valid or not. Each field and the body are
/// written with our Writer, which checks nothing; lengths are computed
/// unless overridden.
struct RawMessage {
  struct Field {
    std::uint8_t code;
    std::string type;  // the variant's signature
    std::function<void(bus::wire::Writer&)> value;
  };
  Endian endian = Endian::kLittle;
  std::uint8_t endian_byte = 0;  // 0: the one endian says
  std::uint8_t type = 1;
  std::uint8_t flags = 0;
  std::uint8_t version = 1;
  std::uint32_t serial = 1;
  std::vector<Field> fields;
  std::function<void(bus::wire::Writer&)> body;
  std::optional<std::uint32_t> fields_length;
  std::optional<std::uint32_t> body_length;
  std::uint8_t header_padding = 0;  // what the header's padding bytes are

  std::vector<std::uint8_t> Build() const;
};
/// The fields of a method call to "/" member "M", with body signature
/// signature (none when empty).
std::vector<RawMessage::Field> CallFields(const std::string& signature = "");
RawMessage::Field TextField(std::uint8_t code, char type_code, std::string text);
RawMessage::Field Uint32Field(std::uint8_t code, std::uint32_t value);

/// Whether values are the same: Value's ==, except that doubles compare
/// bit patterns (a NaN equals itself) and fds compare the files they refer
/// to (libdbus hands out duplicates).
bool Equivalent(const Value& a, const Value& b);
bool Equivalent(const Value::List& a, const Value::List& b);

/// A string's bytes, as the wire functions take them.
std::span<const std::uint8_t> AsBytes(std::string_view bytes);

}  // namespace wire_oracle
