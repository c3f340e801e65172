/*
 * Purely textual path handling: CleanPath splits a path at "/", keeps the surviving segments on a
 * stack and joins them again, and JoinPath glues two parts together before cleaning them. The file
 * system is never consulted.
 */
#include "pkg/service/path_join.h"

#include <vector>

namespace service {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t leading_dotdots = 0;  // ".." that climb above a relative start
  std::size_t pos = 0;
  // An end at path.size() sets pos one past it, which stops the loop after the last segment.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only real names may be popped. "../../a/../b" keeps two leading "..", drops "a" and gives
      // "../../b"; in a rooted path a ".." at the top is dropped, so "/../a" gives "/a".
      if (segments.size() > leading_dotdots) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
        ++leading_dotdots;
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // Reached when a relative path cancels out, as "a/.." does; a rooted one still has its "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts stay empty; CleanPath would turn them into ".".
  if (a.empty() && b.empty()) return "";
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  if (!a.empty() && !b.empty()) joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace service
