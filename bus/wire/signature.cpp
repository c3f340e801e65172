#include "bus/wire/signature.h"

#include <array>

#include "bus/wire/limits.h"

namespace bus::wire {

// Iterative, so that no input can make it recurse deeply. The nesting
// limits are counted the way libdbus counts them, so that both accept the
// same signatures: at most 32 'a' in a row (a struct or dict entry in
// between starts a new run), at most 32 '(' open and, separately, at most
// 32 '{' open.
std::size_t CompleteTypeLength(std::string_view signature) {
  if (signature.empty()) return 0;
  // Most types are one code: "s", "v", "u".
  if (IsBasicType(signature[0]) || signature[0] == 'v') return 1;
  struct Open {
    char code;   // '(' or '{'
    int fields;  // complete types read inside so far
  };
  // Left uninitialised: an entry is written before it is read, and this
  // runs for every variant and array in every message.
  std::array<Open, std::size_t{kMaxStructDepth} * 2> open;
  int depth = 0;
  int structs = 0;
  int dict_entries = 0;
  int arrays_in_a_row = 0;
  for (std::size_t i = 0; i < signature.size();) {
    const char c = signature[i++];
    if (c == ')' || c == '}') {
      if (arrays_in_a_row > 0 || depth == 0) return 0;
      const Open& top = open[depth - 1];
      if (c == ')' && (top.code != '(' || top.fields == 0)) return 0;
      if (c == '}' && (top.code != '{' || top.fields != 2)) return 0;
      --depth;
      --(c == ')' ? structs : dict_entries);
    } else {
      // c starts a type; inside a dict entry, the first is a basic key and
      // there are no more than two.
      if (depth > 0 && arrays_in_a_row == 0 && open[depth - 1].code == '{') {
        const int fields = open[depth - 1].fields;
        if (fields == 2 || (fields == 0 && !IsBasicType(c))) return 0;
      }
      if (c == 'a') {
        if (++arrays_in_a_row > kMaxArrayDepth) return 0;
        continue;
      }
      if (c == '(' || c == '{') {
        // A dict entry is only ever the element of an array.
        if (c == '{' && arrays_in_a_row == 0) return 0;
        if (++(c == '(' ? structs : dict_entries) > kMaxStructDepth) return 0;
        open[depth++] = Open{c, 0};
        arrays_in_a_row = 0;
        continue;
      }
      if (!IsBasicType(c) && c != 'v') return 0;
    }
    // A complete type ended at i, and with it every array it is the
    // element of.
    arrays_in_a_row = 0;
    if (depth == 0) return i;
    ++open[depth - 1].fields;
  }
  return 0;
}

}  // namespace bus::wire
