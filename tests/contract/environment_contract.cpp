// Environment contract: case-insensitive names, set and unset.
#include "contract_env.h"

namespace kelva::contract {
namespace {

class EnvironmentContract : public ContractTest {
 protected:
  void TearDown() override {
    if (ready()) p().env.set("KelvaContractVar", std::nullopt);
  }
};

TEST_P(EnvironmentContract, NamesIgnoreCaseAndValuesCanBeReplacedAndRemoved) {
  auto& e = p().env;
  EXPECT_EQ(e.get("KelvaContractVar"), std::nullopt);
  ASSERT_TRUE(e.set("KelvaContractVar", std::string_view("first value = with blanks")));
  EXPECT_EQ(e.get("KELVACONTRACTVAR"), "first value = with blanks");
  EXPECT_EQ(e.get("kelvacontractvar"), "first value = with blanks");

  ASSERT_TRUE(e.set("KELVACONTRACTVAR", std::string_view("second")));
  EXPECT_EQ(e.get("KelvaContractVar"), "second");

  ASSERT_TRUE(e.set("kelvacontractvar", std::nullopt));
  EXPECT_EQ(e.get("KelvaContractVar"), std::nullopt);
  EXPECT_EQ(e.get("KELVACONTRACTVAR"), std::nullopt);
}

TEST_P(EnvironmentContract, TheSystemHasTheWindowsVariables) {
  if (env().isFake()) GTEST_SKIP() << "the fake starts empty";
  for (const char* name : {"TEMP", "tmp", "SystemDrive"}) {
    SCOPED_TRACE(name);
    auto value = p().env.get(name);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->empty());
  }
}

KELVA_CONTRACT_SUITE(EnvironmentContract);

}  // namespace
}  // namespace kelva::contract
