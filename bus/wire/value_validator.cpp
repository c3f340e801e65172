/*
 * Walks marshalled values in step with their signature, without copying or building them. Value
 * dispatches on the first type code and strips what it handled from the signature, while Array,
 * Container and Variant call back into it one level deeper. All of them share one position and one
 * end; Array narrows the end to its own elements and puts it back afterwards. A check that fails
 * records its rule and returns false, which each caller passes up, so the walk stops there. The
 * signature must be valid beforehand, as its characters are indexed without length checks.
 */
#include "bus/wire/value_validator.h"

#include <bit>
#include <cstring>
#include <string>

#include "bus/wire/byte_order.h"
#include "bus/wire/limits.h"
#include "bus/wire/names.h"
#include "bus/wire/signature.h"

namespace bus::wire {

namespace {

// The length of the element type of the array type that signature (valid)
// starts with. The dict entries of string-keyed tables ("{ss}", "{sv}")
// are most arrays' elements: measured without the general walk.
std::size_t ElementTypeLength(std::string_view signature) {
  // For "a{sv}" the braces sit at 1 and 4, so the element is the 4 characters "{sv}". Anything
  // else, such as "a(ii)u", is measured whole as 5, less 1 for the 'a'.
  if (signature.size() >= 5 && signature[1] == '{' && signature[4] == '}' &&
      IsBasicType(signature[2]) && (IsBasicType(signature[3]) || signature[3] == 'v')) {
    return 4;
  }
  // Measured with the 'a': a dict entry is a complete type only in an array.
  return CompleteTypeLength(signature) - 1;
}

}  // namespace

bool ValueValidator::FailAt(const char* rule, std::size_t at) {
  // Only the first failure is kept, so a later one cannot hide the rule that was broken first.
  if (rule_ == nullptr) {
    rule_ = rule;
    failed_at_ = at;
  }
  return false;
}

BusError ValueValidator::error() const {
  return BusError{errors::kInvalidArgs, std::string(rule_ ? rule_ : "invalid message") +
                                            " at byte " + std::to_string(failed_at_)};
}

bool ValueValidator::Need(std::uint64_t n) {
  // Compares with what is left instead of adding n to position_, which could wrap. It needs
  // position_ <= end_, which holds because the position moves only over bytes already checked.
  if (n <= end_ - position_) return true;
  return Fail(in_array_ ? "array length does not end on an element boundary"
                        : "value runs past the end");
}

bool ValueValidator::Align(std::size_t alignment) {
  const std::size_t aligned = AlignUp(position_, alignment);
  // Checked before the loop, as the padding itself may run past the end. From position 5 to
  // alignment 4, bytes 5 to 7 must exist and be zero.
  if (!Need(aligned - position_)) return false;
  for (std::size_t i = position_; i < aligned; ++i) {
    if (message_[i] != 0) return FailAt("alignment padding is not zero", i);
  }
  position_ = aligned;
  return true;
}

bool ValueValidator::Byte(std::uint8_t& value) {
  if (!Need(1)) return false;
  value = message_[position_++];
  return true;
}

// A container's contents are one level deeper. libdbus counts the levels of
// a value (variants, structs, dict entries, and arrays that have elements
// other than fixed-size ones) and refuses more than 64; so do we.
bool ValueValidator::Enter(int depth) {
  if (depth + 1 > kMaxTotalDepth) return Fail("containers nested more than 64 deep");
  return true;
}

bool ValueValidator::Values(std::string_view signature, int depth) {
  while (!signature.empty()) {
    if (!Value(signature, depth)) return false;
  }
  return true;
}

bool ValueValidator::Value(std::string_view& signature, int depth) {
  const char c = signature[0];
  switch (c) {
    case 'y':
      if (!Need(1)) return false;
      ++position_;
      break;
    case 'b':
      if (!Align(4) || !Need(4)) return false;
      if (Load<std::uint32_t>(message_ + position_, endian_) > 1) {
        return Fail("boolean is neither 0 nor 1");
      }
      position_ += 4;
      break;
    case 'h':
      if (!Align(4) || !Need(4)) return false;
      if (Load<std::uint32_t>(message_ + position_, endian_) >= fd_count_) {
        return Fail("unix fd index is not below the number of fds");
      }
      position_ += 4;
      break;
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd': {
      const std::size_t size = AlignmentOf(c);
      if (!Align(size) || !Need(size)) return false;
      position_ += size;
      break;
    }
    case 's':
    case 'o':
      if (!Text(c)) return false;
      break;
    case 'g':
      if (!SignatureValue()) return false;
      break;
    case 'v': {
      std::string_view inner;
      std::size_t value_at;
      if (!Variant(depth, inner, value_at)) return false;
      break;
    }
    case 'a':
      // Array and Container strip their whole type from the signature themselves, so they return
      // here and miss the one-character step below.
      return Array(signature, depth);
    case '(':
    case '{':
      return Container(signature, depth);
    default:
      return Fail("signature is not valid");
  }
  signature.remove_prefix(1);
  return true;
}

bool ValueValidator::Text(char type_code) {
  if (!Align(4) || !Need(4)) return false;
  const std::uint32_t length = Load<std::uint32_t>(message_ + position_, endian_);
  // Errors about the text name the offset of its length, where the value starts after padding.
  const std::size_t at = position_;
  position_ += 4;
  // The text, then its NUL; the sum in 64 bits, as in a 32-bit size_t a
  // length of 0xffffffff plus one is 0.
  if (!Need(std::uint64_t{length} + 1)) return false;
  const auto* text = reinterpret_cast<const char*>(message_ + position_);
  if (text[length] != '\0') return Fail("string is not followed by a NUL byte");
  const std::string_view view(text, length);
  if (!IsValidUtf8(view)) {
    // The search for a NUL only picks the message; the string is refused either way.
    return FailAt(
        std::memchr(text, 0, length) ? "string contains a NUL byte" : "string is not valid UTF-8",
        at);
  }
  if (type_code == 'o' && !IsValidObjectPath(view)) return FailAt("object path is not valid", at);
  position_ += std::size_t{length} + 1;  // Need saw that it fits
  return true;
}

bool ValueValidator::SignatureText(const char* unterminated, std::string_view& text,
                                   std::size_t& at) {
  if (!Need(1)) return false;
  at = position_;
  // One byte, so at most 255, and adding the NUL cannot wrap. Signatures have no alignment, unlike
  // strings with their 32-bit length.
  const std::size_t length = message_[position_++];
  if (!Need(length + 1)) return false;
  const auto* p = reinterpret_cast<const char*>(message_ + position_);
  if (p[length] != '\0') return Fail(unterminated);
  text = std::string_view(p, length);
  return true;
}

bool ValueValidator::SignatureValue() {
  std::string_view text;
  std::size_t at;
  if (!SignatureText("signature is not followed by a NUL byte", text, at)) return false;
  if (!IsValidSignature(text)) return FailAt("signature value is not valid", at);
  position_ += text.size() + 1;
  return true;
}

bool ValueValidator::Variant(int depth, std::string_view& signature, std::size_t& value_at) {
  std::size_t at;
  if (!SignatureText("variant signature is not followed by a NUL byte", signature, at)) {
    return false;
  }
  // Must come before Value, which reads the first character and would find none in an empty
  // signature.
  if (!IsSingleCompleteType(signature)) {
    return FailAt("variant signature is not a single complete type", at);
  }
  position_ += signature.size() + 1;
  if (!Enter(depth)) return false;
  value_at = position_;
  // Value consumes the view it is given, so it gets a copy and the caller's signature stays whole.
  std::string_view rest = signature;
  return Value(rest, depth + 1);
}

bool ValueValidator::Array(std::string_view& signature, int depth) {
  if (!Align(4) || !Need(4)) return false;
  const std::uint32_t length = Load<std::uint32_t>(message_ + position_, endian_);
  if (length > kMaxArrayBytes) return Fail("array is longer than 64 MiB");
  position_ += 4;
  const char element = signature[1];
  // The padding to the first element is there even when there is none.
  if (!Align(AlignmentOf(element))) return false;
  // The length counts from the first element, after the padding, so it is checked only once Align
  // has moved there.
  if (!Need(length)) return false;
  const std::size_t array_end = position_ + length;
  // A block of fixed-size elements is stepped over in one go; only booleans and fd indexes have
  // values to refuse. This path does not call Enter, so such an array adds no nesting level.
  if (IsFixedType(element)) {
    // Fixed-size elements are as large as they are aligned.
    const std::size_t size = AlignmentOf(element);
    // For "ai" a length of 10 leaves 2 bytes after two elements and is refused.
    if (length % size != 0) return Fail("array length does not end on an element boundary");
    if (element == 'b') {
      for (std::size_t i = position_; i < array_end; i += 4) {
        if (Load<std::uint32_t>(message_ + i, endian_) > 1) {
          return FailAt("boolean is neither 0 nor 1", i);
        }
      }
    } else if (element == 'h') {
      for (std::size_t i = position_; i < array_end; i += 4) {
        if (Load<std::uint32_t>(message_ + i, endian_) >= fd_count_) {
          return FailAt("unix fd index is not below the number of fds", i);
        }
      }
    }
    position_ = array_end;
    signature.remove_prefix(2);
    return true;
  }
  const std::size_t element_length = ElementTypeLength(signature);
  const std::string_view element_type = signature.substr(1, element_length);
  // Stripped before the elements are walked, so that the caller's signature has moved on even when
  // the array is empty.
  signature.remove_prefix(1 + element_length);
  if (length == 0) return true;
  if (!Enter(depth)) return false;
  const std::size_t outer_end = end_;
  const bool outer_in_array = in_array_;
  set_end(array_end, true);
  // Each pass starts from a fresh copy of the element type. An element that would cross array_end
  // fails in Need, so the loop can only finish exactly on it. After a failure the end stays
  // narrowed, so the walk is not to be resumed.
  while (position_ < array_end) {
    std::string_view type = element_type;
    if (!Value(type, depth + 1)) return false;
  }
  set_end(outer_end, outer_in_array);
  return true;
}

bool ValueValidator::Container(std::string_view& signature, int depth) {
  const char close = signature[0] == '(' ? ')' : '}';
  if (!Align(8)) return false;
  if (!Enter(depth)) return false;
  signature.remove_prefix(1);
  // Each Value strips one field's type, which brings the closing code to the front after the last
  // field. A valid signature guarantees that it comes.
  while (signature[0] != close) {
    if (!Value(signature, depth + 1)) return false;
  }
  signature.remove_prefix(1);
  return true;
}

}  // namespace bus::wire
