// The introspection document, against its golden copy in tests/data: the
// constant must equal it byte for byte, and the copy must be XML that the
// D-Bus introspection DTD accepts. What the objects serve over the bus is
// compared with the same file in tests/bus/introspection_test.cpp.
#include "pkg/xml/introspection.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process/tools.h"

#ifndef MEMSECRETD_TEST_DATA
#error "MEMSECRETD_TEST_DATA must name tests/data"
#endif

namespace testing_support {
namespace {

constexpr char kGolden[] = MEMSECRETD_TEST_DATA "/introspection.xml";
// libdbus-1-dev installs it; scripts/lib.sh installs that.
constexpr char kIntrospectDtd[] = "/usr/share/xml/dbus-1/introspect.dtd";

TEST(IntrospectionDocument, EqualsTheGoldenFileByteForByte) {
  const std::string golden = ReadTextFile(kGolden);
  ASSERT_FALSE(golden.empty()) << "cannot read " << kGolden;
  // On a difference, `diff` of the two files says where.
  EXPECT_EQ(std::string(xml::IntrospectionDocument()), golden);
}

TEST(IntrospectionDocument, GoldenFileIsValidAgainstTheIntrospectionDtd) {
  ASSERT_TRUE(ToolInstalled("xmllint"));
  ToolRun run = RunTool({"xmllint", "--noout", "--nonet", "--dtdvalid", kIntrospectDtd, kGolden});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace testing_support
