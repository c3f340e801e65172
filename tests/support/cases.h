// Tables of cases for TEST_P: each case struct has a `name` that is a valid
// gtest name (letters, digits, underscores).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

/// For INSTANTIATE_TEST_SUITE_P: each case is named by its `name`.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace testing_support
