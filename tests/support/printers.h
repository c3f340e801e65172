// The one way test output shows bus values, errors and replies: gtest finds
// the PrintTo overloads by argument-dependent lookup, and ToText gives the
// same text for messages built by hand.
//
// Every value shows its type: basic values as "i:7", strings as s"text",
// arrays as their signature and elements, so that two values of different
// type never print alike. Byte arrays show their length only ("ay<7 bytes>"):
// they may hold a stored secret, and no test output may carry one.
#pragma once

#include <ostream>
#include <string>

#include "bus/bus_error.h"
#include "bus/result.h"
#include "bus/value.h"

namespace bus {

void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const BusError& error, std::ostream* os);
/// A reply: `reply (VALUE, ...)`, or `error NAME "message"`.
void PrintTo(const Result<Value::List>& reply, std::ostream* os);

}  // namespace bus

namespace testing_support {

std::string ToText(const bus::Value& value);
/// The values separated by ", ".
std::string ToText(const bus::Value::List& values);
std::string ToText(const bus::BusError& error);
std::string ToText(const bus::Result<bus::Value::List>& reply);

}  // namespace testing_support
