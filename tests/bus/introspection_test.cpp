// The introspection document the published objects serve, read back over
// the bus: the golden copy in tests/data, which a real XML reader parses.
// gdbus and busctl introspect the objects in cli_clients_test.cpp.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/process/tools.h"

namespace testing_support {
namespace {

class Introspection : public SharedDaemonTest {
 protected:
  std::string Introspect(const std::string& path) {
    CallResult r = client().Call(Call(path, kIntrospectableInterface, "Introspect"));
    EXPECT_TRUE(r.ok()) << ToText(r);
    EXPECT_EQ(client().last_reply_signature(), "s");
    if (!r.ok() || r->size() != 1) return {};
    return (*r)[0].as_string();
  }
};

// Prints "interface NAME" and "method INTERFACE.NAME" lines for the document
// in argv[1], after checking that the root is a single "node".
constexpr char kListInterfaces[] = R"py(
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
if root.tag != "node":
    sys.exit("root is " + root.tag)
for iface in root.findall("interface"):
    print("interface " + iface.get("name"))
    for method in iface.findall("method"):
        print("method " + iface.get("name") + "." + method.get("name"))
)py";

// What tests/unit/introspection_test.cpp holds the constant to, and checks
// against the DTD.
TEST_F(Introspection, BothObjectsServeTheGoldenDocument) {
  const std::string golden = ReadTextFile(MEMSECRETD_TEST_DATA "/introspection.xml");
  ASSERT_FALSE(golden.empty()) << "cannot read tests/data/introspection.xml";
  for (const char* path : {kServicePath, kCollectionPath}) {
    // Without an interface named, the same member answers.
    for (const char* interface : {kIntrospectableInterface, ""}) {
      SCOPED_TRACE(std::string(path) + " interface '" + interface + "'");
      CallResult r = client().Call(Call(path, interface, "Introspect"));
      EXPECT_EQ(client().last_reply_signature(), "s");
      ASSERT_TRUE(r.ok() && r->size() == 1 && (*r)[0].type() == 's') << ToText(r);
      // Compared as text, so that a difference shows where it is.
      EXPECT_EQ((*r)[0].as_string(), golden);
    }
  }
}

TEST_F(Introspection, XmlReaderFindsTheServedInterfacesAndMethods) {
  ASSERT_TRUE(ToolInstalled("python3"));
  const std::string doc = Introspect(kServicePath);
  ASSERT_FALSE(doc.empty());
  TempDir dir;
  const std::string file = dir.Write("introspection.xml", doc);
  ToolRun run = RunTool({"python3", "-c", kListInterfaces, file});
  ASSERT_EQ(run.status, 0) << run.err;

  std::set<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  const std::string service = kServiceInterface;
  const std::string collection = kCollectionInterface;
  const std::string expected[] = {
      "interface " + collection,
      "interface " + service,
      "interface " + std::string(kIntrospectableInterface),
      "method " + std::string(kIntrospectableInterface) + ".Introspect",
      "method " + collection + ".CreateItem",
      "method " + collection + ".SearchItems",
      "method " + collection + ".Delete",
  };
  for (const std::string& line : expected) EXPECT_EQ(lines.count(line), 1u) << line;
  for (const char* member : {"CreateCollection", "GetSecrets", "Lock", "OpenSession", "ReadAlias",
                             "SearchItems", "SetAlias", "Unlock"}) {
    EXPECT_EQ(lines.count("method " + service + "." + member), 1u) << member << "\n" << run.out;
  }
}

}  // namespace
}  // namespace testing_support
