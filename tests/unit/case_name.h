// Test names for the rows of a parameterised table: the row's description
// with everything but letters and digits dropped, each word capitalised
// ("after two retries" -> "AfterTwoRetries").
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/text_case.h"

namespace kelva::testing_support {

inline std::string caseName(const char* text) {
  std::string name;
  bool upper = true;
  for (const char* q = text; *q != 0; ++q) {
    const char ch = *q;
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) {
      upper = true;
      continue;
    }
    name.push_back(upper ? platform::upperAscii(ch) : ch);
    upper = false;
  }
  return name;
}

// The name generator for tables whose rows have a `name` field.
struct ByName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return caseName(info.param.name);
  }
};

}  // namespace kelva::testing_support
