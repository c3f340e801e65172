// Checking marshalled values in place: the one walk over a message that
// both the header fields and the body go through. Internal to bus/wire.
//
// Failures are recorded as a rule and an offset, and turned into a
// BusError only at the end, so that a valid message costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bus/bus_error.h"
#include "bus/wire/header.h"

namespace bus::wire {

class ValueValidator {
 public:
  /// 'h' values must be below fd_count.
  ValueValidator(std::span<const std::uint8_t> message, Endian endian, std::size_t fd_count)
      : message_(message.data()), end_(message.size()), endian_(endian), fd_count_(fd_count) {}

  /// Checks one value of each complete type of signature (valid), from
  /// position() on; no value may reach past end().
  bool Values(std::string_view signature, int depth);
  /// Checks a variant's signature and value; sets where the value starts
  /// and what its signature is.
  bool Variant(int depth, std::string_view& signature, std::size_t& value_at);
  /// Steps over padding to alignment, which must be zero and within end().
  bool Align(std::size_t alignment);
  /// Steps over one byte.
  bool Byte(std::uint8_t& value);
  /// Makes position() + n past end() fail; true when it is not. n is 64
  /// bits wide so that a 32-bit wire length plus its NUL cannot wrap where
  /// size_t is 32 bits.
  bool Need(std::uint64_t n);
  /// Records a failure at the current position; returns false.
  bool Fail(const char* rule) { return FailAt(rule, position_); }
  bool FailAt(const char* rule, std::size_t at);

  std::size_t position() const { return position_; }
  void set_position(std::size_t at) { position_ = at; }
  std::size_t end() const { return end_; }
  /// Where values must end (at most the end of the message): the end of
  /// the body, or of the array being read; array says which, for the error.
  void set_end(std::size_t end, bool array) {
    end_ = end;
    in_array_ = array;
  }
  Endian endian() const { return endian_; }
  const std::uint8_t* data() const { return message_; }

  /// The first failure, naming the rule and its offset.
  BusError error() const;

 private:
  bool Value(std::string_view& signature, int depth);
  bool Text(char type_code);
  // A signature's length byte, text and NUL (unterminated: the rule when
  // the NUL is missing); at is where it starts. Leaves position() at the
  // text.
  bool SignatureText(const char* unterminated, std::string_view& text, std::size_t& at);
  bool SignatureValue();
  bool Array(std::string_view& signature, int depth);
  bool Container(std::string_view& signature, int depth);
  bool Enter(int depth);

  const std::uint8_t* message_;
  std::size_t end_;
  Endian endian_;
  std::size_t fd_count_;
  std::size_t position_ = 0;
  bool in_array_ = false;
  const char* rule_ = nullptr;
  std::size_t failed_at_ = 0;
};

}  // namespace bus::wire
