/*
 * Computes the marshalled size of a message body without building it. CheckBodySize lays the
 * values end to end from offset 0 and Sizer::Add walks each one recursively, passing the running
 * offset along because padding depends on it. The first failure stays in Sizer::error and stops
 * the walk.
 */
#include "bus/wire_size.h"

namespace bus {
namespace {

std::size_t AlignmentOf(char type) {
  switch (type) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:  // b i u h s o a
      return 4;
  }
}

// Rounds up to a multiple of alignment: 5 aligned to 4 gives 8 / 4 * 4 = 8, and 8 stays 8.
std::size_t Align(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

struct Sizer {
  std::string error;

  // Returns the offset after v, marshalled at offset.
  std::size_t Add(const Value& v, std::size_t offset) {
    if (!error.empty()) return offset;
    offset = Align(offset, AlignmentOf(v.type()));
    switch (v.type()) {
      case 'y':
        return offset + 1;
      case 'n':
      case 'q':
        return offset + 2;
      case 'b':
      case 'i':
      case 'u':
      case 'h':
        return offset + 4;
      case 'x':
      case 't':
      case 'd':
        return offset + 8;
      case 's':
      case 'o':
        return offset + 4 + v.as_string().size() + 1;
      case 'g':
        return offset + 1 + v.as_string().size() + 1;
      case 'v': {
        const Value& inner = v.inner();
        return Add(inner, offset + 1 + inner.signature().size() + 1);
      }
      case '(':
      case '{':
        for (const Value& f : v.children()) offset = Add(f, offset);
        return offset;
      case 'a': {
        offset += 4;
        // The padding before the first element is not part of the array's length. For "at" at
        // offset 0 the length field ends at 4, start is 8, and one element ends at 16, so 8 bytes
        // count against the limit.
        const std::size_t start = Align(offset, AlignmentOf(v.element_signature().front()));
        std::size_t end = start;
        if (v.signature() == "ay") {
          end += v.as_bytes().size();
        } else {
          for (const Value& e : v.children()) {
            end = Add(e, end);
            if (end - start > kMaxArrayBytes) break;
          }
        }
        if (end - start > kMaxArrayBytes && error.empty()) {
          error = "array of " + std::to_string(end - start) + " bytes exceeds the 64 MiB limit";
        }
        return end;
      }
      default:
        error = "value of unknown type '" + v.signature() + "'";
        return offset;
    }
  }
};

}  // namespace

std::string CheckBodySize(const Value::List& body) {
  Sizer sizer;
  std::size_t end = 0;
  for (const Value& v : body) {
    end = sizer.Add(v, end);
    if (!sizer.error.empty()) return sizer.error;
    // The sum only grows, so the rest need not be walked; the size reported is then where counting
    // stopped.
    if (end > kMaxMessageBytes - kHeaderAllowance) break;
  }
  if (end > kMaxMessageBytes - kHeaderAllowance) {
    return "message of " + std::to_string(end) + " bytes exceeds the 128 MiB limit";
  }
  return {};
}

}  // namespace bus
