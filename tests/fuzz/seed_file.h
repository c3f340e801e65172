// What the seed generators (make_seeds, make_wire_seeds) share: their
// argument and writing one seed file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

/// The seed generators' one argument, the directory to write into; nullopt,
/// after printing the usage, without it.
inline std::optional<std::string> SeedDirectory(int argc, char** argv) {
  if (argc == 2) return std::string(argv[1]);
  std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
  return std::nullopt;
}

/// Writes bytes to path, replacing what was there; false, with the reason
/// on stderr, when it cannot.
inline bool WriteSeed(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::fprintf(stderr, "%s: cannot write\n", path.c_str());
  return static_cast<bool>(out);
}

inline bool WriteSeed(const std::string& path, std::span<const std::uint8_t> bytes) {
  return WriteSeed(path,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace fuzz
