// A model object's members run as the bus runs them, without a bus: the
// arguments written into a call, the reply read back from the bytes the
// member wrote (tests/support/loopback/loopback.h).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bus/dispatch/member.h"
#include "bus/dispatch/object_table.h"
#include "bus/result.h"
#include "bus/value.h"

namespace testing_support {

/// Any machine id will do for a table that no peer asks.
inline constexpr char kTestMachineId[] = "0123456789abcdef0123456789abcdef";

/// Each member's name with its in and out signatures.
using Signatures = std::map<std::string, std::pair<std::string, std::string>>;
Signatures SignaturesOf(const std::vector<bus::Member>& members);

/// One object's members registered at path under interface.
class MemberCaller {
 public:
  MemberCaller(std::string path, std::string interface, std::vector<bus::Member> members);

  /// Runs member with args; a reply the layer drops fails the test.
  bus::Result<bus::Value::List> Call(const std::string& member, bus::Value::List args);

 private:
  std::string path_;
  std::string interface_;
  bus::ObjectTable table_;
};

}  // namespace testing_support
