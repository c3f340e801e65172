// Joining as path components: the session and collection paths are built with it.
#include "pkg/service/path_join.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(PathJoin, JoinsWithOneSlashAndCleansLexically) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"/org/freedesktop/secrets/session", "1", "/org/freedesktop/secrets/session/1"},
      {"/org/freedesktop/secrets/collection", "12", "/org/freedesktop/secrets/collection/12"},
      {"/a/", "/b/", "/a/b"},
      {"/a", "b/", "/a/b"},
      {"/a//b", "c", "/a/b/c"},
      {"/a", "../b", "/b"},
      {"/a/b", "..", "/a"},
      {"/a", "../../b", "/b"},  // ".." never climbs above the root
      {"/a", "./b/.", "/a/b"},
      {"/", "..", "/"},
      {"/", "", "/"},
      {"", "/", "/"},
      {"/", "b", "/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"a/b", "../c", "a/c"},
      {"a", "../../b", "../b"},  // a relative start keeps the ".." it cannot cancel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("JoinPath(\"") + c.a + "\", \"" + c.b + "\")");
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

TEST(PathJoin, CleanOfNothingLeftIsDot) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath("./"), ".");
  EXPECT_EQ(CleanPath("//"), "/");
}

}  // namespace
}  // namespace service
