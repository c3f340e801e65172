// Walking signatures: where one complete type ends, and how values of a type
// align.
#pragma once

#include <cstddef>
#include <string_view>

namespace bus::wire {

/// The alignment of a value whose type starts with type code c: 1, 2, 4 or
/// 8 ('(' and '{' align to 8, 'v' and 'g' and 'y' to 1).
std::size_t AlignmentOf(char type_code);

/// The length of the single complete type that starts at signature[0], or
/// 0 when none does. Assumes nothing about the rest of the signature.
std::size_t CompleteTypeLength(std::string_view signature);

/// Whether values of the type are fixed-size basic values (y b n q i u x t
/// d h), which arrays may carry as one block.
bool IsFixedType(char type_code);
/// Whether the type code names a basic type (the fixed ones and s o g).
bool IsBasicType(char type_code);

}  // namespace bus::wire
