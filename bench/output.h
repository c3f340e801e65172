// Writing the benchmark's figures: CSV files with a header line, and numbers
// as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// Appends a row to the CSV file at path; writes header first when the file
/// is new or empty. Exits the program when the file cannot be written.
void AppendCsv(const std::string& path, const std::string& header, const std::string& row);

/// text as one quoted CSV field (double quotes inside become single ones).
std::string CsvText(std::string text);

/// v with the given number of decimals.
std::string Fixed(double v, int decimals);
/// As Fixed, or "" for nothing.
std::string Opt(const std::optional<double>& v, int decimals);

/// Nanoseconds as microseconds.
inline double Micros(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

/// Joins fields with commas.
std::string CsvRow(const std::vector<std::string>& fields);

}  // namespace bench
