/*
 * Tabulates the signatures of a list of bus members, and keeps such a list in a private object
 * table so that tests can call it through the loopback dispatcher.
 */
#include "tests/support/members.h"

#include <gtest/gtest.h>

#include "tests/support/loopback/loopback.h"

namespace testing_support {

Signatures SignaturesOf(const std::vector<bus::Member>& members) {
  Signatures out;
  // If a name occurs twice, the later member's signatures replace the earlier ones.
  for (const bus::Member& m : members) out[m.name] = {m.in_signature, m.out_signature};
  return out;
}

MemberCaller::MemberCaller(std::string path, std::string interface,
                           std::vector<bus::Member> members)
    : path_(std::move(path)), interface_(std::move(interface)), table_(kTestMachineId) {
  table_.Register(path_, interface_, std::move(members));
}

bus::Result<bus::Value::List> MemberCaller::Call(const std::string& member, bus::Value::List args) {
  loopback::Outcome out =
      loopback::DispatchValues(table_, {path_, interface_, member, std::move(args)});
  // EXPECT records the failure without leaving the function, so a result is still returned.
  EXPECT_EQ(out.drop_reason, "") << member;
  return out.result;
}

}  // namespace testing_support
