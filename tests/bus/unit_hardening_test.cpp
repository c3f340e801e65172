// How far the installed user unit confines the daemon, as systemd itself
// reads the unit, and that the confinement leaves it the calls it cannot
// do without and does not notice losing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bus_fixture/installed_tree.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"

namespace testing_support {
namespace {

using std::chrono::minutes;

// The highest overall exposure, in tenths, that `systemd-analyze security`
// may give the unit. The unit carries no namespacing option, so that it
// starts where unprivileged user namespaces are refused (a user manager
// needs one for each of them); every option that needs none is set, which
// scores 6.3.
constexpr int kMostExposureTenths = 63;

// An install of the build tree, with a runtime directory of its own: the
// user-mode checks of systemd-analyze need one, and no user manager.
struct InstalledUnit {
  TempDir tmp;
  std::string unit;
  EnvOverrides env;
};

void Install(InstalledUnit& installed) {
  const std::string prefix = installed.tmp.path() + "/prefix";
  InstallResult install = InstallBuildTree(prefix);
  ASSERT_EQ(install.status, 0) << install.output;
  installed.unit = prefix + "/lib/systemd/user/memsecretd.service";
  const std::string runtime = installed.tmp.path() + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  installed.env.set = {{"XDG_RUNTIME_DIR", runtime}};
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Each system-call group of systemd, by its @name, and its members: calls
// and groups.
using Groups = std::map<std::string, std::vector<std::string>>;

// `systemd-analyze syscall-filter` prints each group as its @name, then its
// members indented, each a call or a group; comments start with '#'.
Groups ParseGroups(const std::string& listing) {
  Groups groups;
  std::string group;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("@")) {
      group = line;
    } else if (line.starts_with(" ") && !group.empty()) {
      std::vector<std::string> words = Words(line);
      if (!words.empty() && !words[0].starts_with("#")) groups[group].push_back(words[0]);
    } else {
      group.clear();
    }
  }
  return groups;
}

void Expand(const Groups& groups, const std::string& name, std::set<std::string>& calls) {
  auto group = groups.find(name);
  if (group == groups.end()) {
    calls.insert(name);
    return;
  }
  for (const std::string& member : group->second) Expand(groups, member, calls);
}

// The calls a set of SystemCallFilter= values lets through, as systemd.exec
// says they merge: the first value decides whether the set holds the allowed
// or the denied calls, later values of the same kind add to it and values of
// the other kind take away from it; an empty value starts over. An allow
// list always holds @default.
struct Filter {
  bool any = false;
  bool allow_list = false;
  std::set<std::string> listed;

  bool Allows(const std::string& call) const {
    return !any || (listed.count(call) != 0) == allow_list;
  }
};

Filter ParseFilter(const std::string& unit_text, const Groups& groups) {
  Filter filter;
  std::istringstream in(unit_text);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "SystemCallFilter=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (Words(value).empty()) {
      filter = Filter{};
      continue;
    }
    const bool deny = value.starts_with("~");
    if (deny) value.erase(0, 1);
    if (!filter.any) {
      filter.any = true;
      filter.allow_list = !deny;
      if (filter.allow_list) Expand(groups, "@default", filter.listed);
    }
    std::set<std::string> calls;
    for (std::string name : Words(value)) {
      Expand(groups, name.substr(0, name.find(':')), calls);  // drop a ":errno"
    }
    for (const std::string& call : calls) {
      if (deny != filter.allow_list) {
        filter.listed.insert(call);
      } else {
        filter.listed.erase(call);
      }
    }
  }
  return filter;
}

TEST(InstalledUnitHardening, ScoresAtMostWhatNeedsNoNamespaceAllows) {
  ASSERT_TRUE(ToolInstalled("systemd-analyze"));
  InstalledUnit installed;
  ASSERT_NO_FATAL_FAILURE(Install(installed));
  ToolRun security =
      RunTool({"systemd-analyze", "security", "--offline=true", "--user", installed.unit},
              installed.env, minutes(2));
  const std::string output = security.out + security.err;
  ASSERT_EQ(security.status, 0) << output;
  std::smatch score;
  const std::regex overall("Overall exposure level for memsecretd\\.service: ([0-9]+)\\.([0-9])");
  ASSERT_TRUE(std::regex_search(security.out, score, overall)) << "no overall score in:\n"
                                                               << output;
  const int tenths = std::stoi(score[1]) * 10 + std::stoi(score[2]);
  EXPECT_LE(tenths, kMostExposureTenths) << "scored " << score[1] << "." << score[2] << ":\n"
                                         << output;
}

// A filter that blocks mlock, or LimitMEMLOCK=0, leaves a daemon that starts
// and stores as before, with no locked memory, and says nothing; a blocked
// setrlimit leaves it, unnoticed too, the fd limit it was started with.
TEST(InstalledUnitHardening, KeepsLockedMemoryAndTheFdLimit) {
  ASSERT_TRUE(ToolInstalled("systemd-analyze"));
  InstalledUnit installed;
  ASSERT_NO_FATAL_FAILURE(Install(installed));
  ToolRun listing = RunTool({"systemd-analyze", "syscall-filter"}, installed.env, minutes(1));
  ASSERT_EQ(listing.status, 0) << listing.err;
  const auto groups = ParseGroups(listing.out);
  ASSERT_TRUE(groups.count("@memlock") && groups.count("@default")) << listing.out;

  const std::string text = ReadTextFile(installed.unit);
  ASSERT_FALSE(text.empty());
  const Filter filter = ParseFilter(text, groups);
  // mlock keeps secrets out of swap, madvise out of core files; setrlimit
  // raises the fd limit, through prlimit64 in glibc on amd64.
  for (const char* call : {"mlock", "munlock", "madvise", "prlimit64", "setrlimit"}) {
    EXPECT_TRUE(filter.Allows(call)) << call << " is filtered out by:\n" << text;
  }
  EXPECT_FALSE(std::regex_search(text, std::regex("(^|\n)LimitMEMLOCK= *0 *(\n|$)"))) << text;
}

}  // namespace
}  // namespace testing_support
