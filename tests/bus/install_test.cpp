// What `cmake --install` puts where, and that the paths written into the
// generated files are those of the actual install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bus_fixture/installed_tree.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"

#ifndef MEMSECRETD_VERSION
#error "MEMSECRETD_VERSION must be the project version (tests/bus/CMakeLists.txt sets it)"
#endif

namespace testing_support {
namespace {

using std::chrono::minutes;

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Where the files of one install land, and the prefix they name inside.
struct Layout {
  const char* name;
  bool staged;  // DESTDIR=<tmp>/stage with prefix /usr, as packagers do
};

struct InstalledFile {
  std::string path;                // under the prefix
  std::vector<std::string> lines;  // each must be a whole line of the file
};

std::vector<InstalledFile> ExpectedFiles(const std::string& prefix) {
  const std::string daemon = prefix + "/bin/memsecretd";
  return {
      {"share/dbus-1/services/memsecretd.service",
       {"[D-BUS Service]", "Name=org.freedesktop.secrets", "Exec=" + daemon,
        "SystemdService=memsecretd.service"}},
      {"lib/systemd/user/memsecretd.service",
       {"[Service]", "Type=dbus", "BusName=org.freedesktop.secrets", "ExecStart=" + daemon,
        "LimitNOFILE=65536"}},
      {"share/man/man1/memsecretd.1",
       {".TH MEMSECRETD 1 \"\" \"memsecretd " MEMSECRETD_VERSION "\" \"User Commands\"", ".SH NAME",
        ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH ENVIRONMENT", ".SH EXIT STATUS", ".SH FILES",
        ".SH SEE ALSO", ".I " + daemon,
        ".I " + prefix + "/share/dbus-1/services/memsecretd.service",
        ".I " + prefix + "/lib/systemd/user/memsecretd.service"}},
      // Debian's machine-readable format, made from LICENSE.
      {"share/doc/memsecretd/copyright",
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", "Files: *",
        "Copyright: 2026 The memsecretd developers", "License: Expat",
        " Permission is hereby granted, free of charge, to any person obtaining a copy", " ."}},
  };
}

TEST(InstallTest, PlacesEachFileWithThePathsOfTheInstall) {
  const Layout layouts[] = {{"--prefix only", false}, {"DESTDIR with --prefix /usr", true}};
  const std::regex placeholder("@[A-Za-z_]+@");
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir tmp;
    const std::string named = layout.staged ? "/usr" : tmp.path() + "/prefix";
    const std::string root = layout.staged ? tmp.path() + "/stage/usr" : named;
    InstallResult install =
        layout.staged ? InstallBuildTree(named, tmp.path() + "/stage") : InstallBuildTree(named);
    ASSERT_EQ(install.status, 0) << install.output;

    const std::string daemon = root + "/bin/memsecretd";
    EXPECT_EQ(access(daemon.c_str(), X_OK), 0) << daemon << " is not executable";
    for (const InstalledFile& file : ExpectedFiles(named)) {
      SCOPED_TRACE(file.path);
      std::string text = ReadTextFile(root + "/" + file.path);
      ASSERT_FALSE(text.empty()) << "missing or empty";
      for (const std::string& line : file.lines) {
        EXPECT_TRUE(HasLine(text, line)) << "no line '" << line << "' in:\n" << text;
      }
      EXPECT_FALSE(std::regex_search(text, placeholder)) << "a placeholder is left:\n" << text;
    }
    if (layout.staged) {
      // Everything went into the staging tree, nothing beside it.
      std::vector<std::string> top;
      for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        top.push_back(entry.path().filename());
      }
      EXPECT_EQ(top, std::vector<std::string>{"stage"});
    }
  }
}

TEST(InstallTest, RefusesAPrefixTheActivationFileCannotName) {
  // Exec= and ExecStart= would split the first at the blank, and systemd
  // would expand the others.
  for (const char* odd : {"with blank", "per%cent", "dollar$sign"}) {
    SCOPED_TRACE(odd);
    TempDir tmp;
    const std::string prefix = tmp.path() + "/" + odd;
    InstallResult install = InstallBuildTree(prefix);
    EXPECT_NE(install.status, 0) << install.output;
    EXPECT_NE(install.output.find("choose another prefix"), std::string::npos) << install.output;
    EXPECT_FALSE(std::filesystem::exists(prefix)) << "a refused install left files behind";
  }
}

// scripts/lib.sh installs every tool these tests run, so a missing one is a
// failure, not a reason to skip.

TEST(InstallTest, ManPageRendersWithoutWarnings) {
  ASSERT_TRUE(ToolInstalled("groff"));
  TempDir tmp;
  InstallResult install = InstallBuildTree(tmp.path());
  ASSERT_EQ(install.status, 0) << install.output;
  Process groff({"groff", "-man", "-ww", "-z", tmp.path() + "/share/man/man1/memsecretd.1"});
  EXPECT_EQ(groff.Wait(minutes(1)), 0);
  EXPECT_EQ(groff.StderrText(), "");
}

// systemd-analyze reports a broken unit on stderr, at times with status 0
// (an unknown Type= is "ignored"), so only silence passes.
TEST(InstallTest, UserUnitPassesSystemdVerify) {
  ASSERT_TRUE(ToolInstalled("systemd-analyze"));
  ASSERT_TRUE(ToolInstalled("man"));  // Documentation=man:memsecretd(1) is resolved with it
  TempDir tmp;
  const std::string prefix = tmp.path() + "/prefix";
  InstallResult install = InstallBuildTree(prefix);
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string unit = prefix + "/lib/systemd/user/memsecretd.service";
  // A runtime directory of its own lets the user-mode check run without a
  // user manager; MANPATH makes Documentation=man:memsecretd(1) resolve to
  // the man page just installed.
  const std::string runtime = tmp.path() + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  EnvOverrides env;
  env.set = {{"XDG_RUNTIME_DIR", runtime}, {"MANPATH", prefix + "/share/man"}};

  std::string reasons;
  for (bool user : {true, false}) {
    std::vector<std::string> argv = {"systemd-analyze", "verify"};
    if (user) argv.push_back("--user");
    argv.push_back(unit);
    Process verify(argv, env);
    std::optional<int> status = verify.Wait(minutes(2));
    if (!status) verify.Kill();
    const std::string err = verify.StderrText();
    // Only a manager that cannot start is a reason to try the other mode;
    // anything else is about the unit.
    if (err.find("Failed to initialize manager") != std::string::npos ||
        err.find("Failed to lookup RuntimeDirectory") != std::string::npos) {
      reasons += std::string(user ? "--user" : "system") + " mode: " + err;
      continue;
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    return;
  }
  GTEST_SKIP() << "systemd-analyze cannot set up a manager here:\n" << reasons;
}

}  // namespace
}  // namespace testing_support
