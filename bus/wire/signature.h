// Walking signatures: where one complete type ends, and how values of a type
// align.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bus::wire {

namespace type_class {
inline constexpr std::uint8_t kFixed = 1;
inline constexpr std::uint8_t kBasic = 2;
/// Per type code: its alignment in the low four bits, kFixed and kBasic
/// above them. Inline, since every value of every message asks.
inline constexpr std::array<std::uint8_t, 256> kTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(1);  // y g v, and codes that are no type
  for (char c : {'b', 'i', 'u', 'h', 's', 'o', 'a'}) t[static_cast<unsigned char>(c)] = 4;
  for (char c : {'n', 'q'}) t[static_cast<unsigned char>(c)] = 2;
  for (char c : {'x', 't', 'd', '(', '{'}) t[static_cast<unsigned char>(c)] = 8;
  for (char c : {'y', 'b', 'n', 'q', 'i', 'u', 'x', 't', 'd', 'h'}) {
    t[static_cast<unsigned char>(c)] |= (kFixed | kBasic) << 4;
  }
  for (char c : {'s', 'o', 'g'}) t[static_cast<unsigned char>(c)] |= kBasic << 4;
  return t;
}();
}  // namespace type_class

/// The alignment of a value whose type starts with type code c: 1, 2, 4 or
/// 8 ('(' and '{' align to 8, 'v' and 'g' and 'y' to 1).
inline std::size_t AlignmentOf(char type_code) {
  return type_class::kTable[static_cast<unsigned char>(type_code)] & 0xf;
}

/// The length of the single complete type that starts at signature[0], or
/// 0 when none does (nor one within the nesting limits). Assumes nothing
/// about the rest of the signature. A dict entry is a type only as an
/// array's element: "a{sv}" measures 5, "{sv}" alone 0.
std::size_t CompleteTypeLength(std::string_view signature);

/// Whether values of the type are fixed-size basic values (y b n q i u x t
/// d h), which arrays may carry as one block.
inline bool IsFixedType(char type_code) {
  return (type_class::kTable[static_cast<unsigned char>(type_code)] >> 4 & type_class::kFixed) != 0;
}
/// Whether the type code names a basic type (the fixed ones and s o g).
inline bool IsBasicType(char type_code) {
  return (type_class::kTable[static_cast<unsigned char>(type_code)] >> 4 & type_class::kBasic) != 0;
}

}  // namespace bus::wire
