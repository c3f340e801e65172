// Stock command-line D-Bus clients (busctl, gdbus) talking to the daemon:
// they marshal, introspect and walk the object tree their own way.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/process/process.h"
#include "tests/support/process/tools.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

// Runs the installed busctl and gdbus programs against the test daemon and compares their exit
// status and printed text with fixed expectations. SessionBus builds the environment that makes a
// tool's session bus the test's private one, so each command has to be launched with it or it
// would look for the daemon on another bus. Most tests share one daemon through the Run helper;
// the one that creates an item uses its own. Each test first asserts that the tool is installed,
// then that it exited with 0, and only then looks at the output.
EnvOverrides SessionBus(const RunningDaemon& d) {
  EnvOverrides env;
  env.set["DBUS_SESSION_BUS_ADDRESS"] = d.bus->address();
  return env;
}

class CliClients : public SharedDaemonTest {
 protected:
  ToolRun Run(std::vector<std::string> argv) {
    return RunTool(std::move(argv), SessionBus(daemon()));
  }
};

// Item paths are numbered per daemon, so a test that expects the path ending in 1 needs a daemon
// that holds no items yet.
class FreshCliClients : public FreshDaemonTest {};

TEST_F(CliClients, BusctlCallReadAlias) {
  ASSERT_TRUE(ToolInstalled("busctl"));
  ToolRun run = Run({"busctl", "--user", "call", kBusName, kServicePath, kServiceInterface,
                     "ReadAlias", "s", "default"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "o \"/org/freedesktop/secrets/aliases/default\"\n");
}

TEST_F(FreshCliClients, BusctlCallCreateItem) {
  ASSERT_TRUE(ToolInstalled("busctl"));
  // busctl takes a signature and then flat words, with a count before each array. Here 2 opens the
  // a{sv}: Attributes is an a{ss} of 1 pair (app, x) and Label is a string. The struct follows:
  // path "/", a byte array of length 0, a byte array of length 3 holding 1 2 3, and the string
  // text/plain. The last word, false, is the boolean. Changing an array means changing its count
  // too.
  ToolRun run = RunTool({"busctl",
                         "--user",
                         "call",
                         kBusName,
                         kCollectionPath,
                         kPropertiesInterface,
                         "CreateItem",
                         "a{sv}(oayays)b",
                         "2",
                         "org.freedesktop.Secret.Item.Attributes",
                         "a{ss}",
                         "1",
                         "app",
                         "x",
                         "org.freedesktop.Secret.Item.Label",
                         "s",
                         "lbl",
                         "/",
                         "0",
                         "3",
                         "1",
                         "2",
                         "3",
                         "text/plain",
                         "false"},
                        SessionBus(daemon()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "oo \"/org/freedesktop/secrets/collection/default/1\" \"/\"\n");

  // Searching with the fixture's own client shows that the attributes busctl marshalled were
  // stored as app=x, which the printed path alone would not prove.
  CallResult found = client().Call(CollectionCall("SearchItems", {Attributes({{"app", "x"}})}));
  EXPECT_TRUE(RepliedWith(found, {Value::ObjectPathArray({ItemPath(1)})}));
}

TEST_F(CliClients, GdbusIntrospectParsesBothObjects) {
  ASSERT_TRUE(ToolInstalled("gdbus"));
  for (const char* path : {kServicePath, kCollectionPath}) {
    SCOPED_TRACE(path);
    ToolRun run =
        Run({"gdbus", "introspect", "--session", "--dest", kBusName, "--object-path", path});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* interface :
         {kServiceInterface, kCollectionInterface, kIntrospectableInterface}) {
      // Matches the opening line of each interface block, so the check depends on gdbus having
      // parsed the document but not on how it prints the members.
      EXPECT_NE(run.out.find("interface " + std::string(interface) + " {"), std::string::npos)
          << interface << "\n"
          << run.out;
    }
  }
}

TEST_F(CliClients, BusctlIntrospectReadsTheCollection) {
  ASSERT_TRUE(ToolInstalled("busctl"));
  ToolRun run =
      Run({"busctl", "--user", "introspect", "--xml-interface", kBusName, kCollectionPath});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<interface name=\"org.freedesktop.Secret.Collection\">"),
            std::string::npos)
      << run.out;
}

TEST_F(CliClients, BusctlTreeWalksDownToTheServiceObject) {
  ASSERT_TRUE(ToolInstalled("busctl"));
  ToolRun run = Run({"busctl", "--user", "--no-pager", "tree", kBusName});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each line is tree drawing followed by one path.
  std::set<std::string> paths;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    // Cutting at the first slash drops the drawing characters: a line such as "
    // └─/org/freedesktop" leaves "/org/freedesktop". Lines without a slash carry no path and are
    // skipped.
    std::size_t slash = line.find('/');
    if (slash != std::string::npos) paths.insert(line.substr(slash));
  }
  for (const char* path : {"/org", "/org/freedesktop", "/org/freedesktop/secrets"}) {
    EXPECT_EQ(paths.count(path), 1u) << path << "\n" << run.out;
  }
}

TEST_F(CliClients, GdbusCallOpenSession) {
  ASSERT_TRUE(ToolInstalled("gdbus"));
  // gdbus reads arguments as GVariant text, in which angle brackets make a variant, so <"x"> is
  // sent as a variant holding a string. The reply is printed in the same notation, with single
  // quotes.
  ToolRun run =
      Run({"gdbus", "call", "--session", "--dest", kBusName, "--object-path", kServicePath,
           "--method", "org.freedesktop.Secret.Service.OpenSession", "PLAIN", "<\"x\">"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "(<'x'>, objectpath '/org/freedesktop/secrets/session/1')\n");
}

}  // namespace
}  // namespace testing_support
