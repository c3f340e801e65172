// The introspection document the published objects serve, read back over
// the bus and parsed by a real XML reader.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "fixture/client_helpers.h"

namespace testing_support {
namespace {

class Introspection : public SharedDaemonTest {
 protected:
  std::string Introspect(const std::string& path) {
    CallResult r = client().Call(Call(path, kIntrospectableInterface, "Introspect"));
    EXPECT_TRUE(r.ok()) << Describe(r);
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

TEST_F(Introspection, BothObjectsServeTheSameDocument) {
  const std::string service = Introspect(kServicePath);
  const std::string collection = Introspect(kCollectionPath);
  EXPECT_EQ(service, collection);
  EXPECT_EQ(service.rfind("\n<node>", 0), 0u) << service.substr(0, 40);
  for (const char* interface :
       {kCollectionInterface, kServiceInterface, kIntrospectableInterface}) {
    SCOPED_TRACE(interface);
    EXPECT_NE(service.find("<interface name=\"" + std::string(interface) + "\">"),
              std::string::npos);
  }
  // Without an interface named, the same member answers.
  CallResult bare = client().Call(Call(kServicePath, "", "Introspect"));
  EXPECT_EQ(Describe(bare), Describe(Value::List{Value::String(service)}));
}

TEST_F(Introspection, XmlReaderFindsTheServedInterfacesAndMethods) {
  ASSERT_TRUE(FindOnPath("python3")) << "python3 is not installed (scripts/lib.sh installs it)";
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
