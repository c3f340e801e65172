/*
 * Appends benchmark rows to CSV files and turns figures into their text fields. Callers format and
 * quote single values first, join them into a row, then append it, since joining does no escaping
 * of its own.
 */
#include "bench/output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bench {

void AppendCsv(const std::string& path, const std::string& header, const std::string& row) {
  bool fresh = true;
  {
    std::ifstream existing(path);
    // peek sees end of file on an empty file, so that one gets a header just as a missing one
    // does.
    fresh = !existing || existing.peek() == std::ifstream::traits_type::eof();
  }
  std::ofstream out(path, std::ios::app);
  if (!out) {
    std::fprintf(stderr, "memsecretd-bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  if (fresh) out << header << '\n';
  out << row << '\n';
}

std::string CsvText(std::string text) {
  // For example, a "b" becomes "a 'b'", still one field on one line.
  std::replace(text.begin(), text.end(), '"', '\'');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return '"' + text + '"';
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Opt(const std::optional<double>& v, int decimals) {
  return v ? Fixed(*v, decimals) : "";
}

std::string CsvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row += ',';
    row += fields[i];
  }
  return row;
}

}  // namespace bench
