#include "updater/device/model_table.h"

#include <gtest/gtest.h>

namespace kelva {
namespace {

TEST(ModelTable, FirstTokenFoundSetsTypeAndSeries) {
  struct Case {
    const char* raw;
    const char* type;
    const char* series;
  };
  const Case cases[] = {
      {"P310", "P310", "P300"},       {"P320", "P320", "P300"},     {"P510", "P510", "P500"},
      {"P520", "P520", "P500"},       {"P530", "P530", "P500"},     {"R710", "R710", "R700"},
      {"R720", "R720", "R700"},       {"R730", "R730", "R700"},     {"R740", "R740", "R700"},
      {"T910", "T910", "T900"},       {"T920", "T920", "T900"},     {"T930", "T930", "T900"},
      {"T940", "T940", "T900"},       {"ZAPO", "ZAPO", "ZAPO"},     {"VENTORA", "VENTORA", "VENTORA"},
      {"MIRU", "MIRU", "MIRU"},       {"XP520-BLUE", "P520", "P500"},
      // Table order, not position in the text, decides.
      {"T910_MIRU", "MIRU", "MIRU"},  {"P530P310", "P310", "P300"},
      // Case-sensitive: the callers upper-case first.
      {"p520", "p520", "UNKNOWN"},    {"P52", "P52", "UNKNOWN"},    {"", "", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    DeviceIdentity id;
    id.type = c.raw;
    id.series = "stale";
    FindDeviceSeries(id);
    EXPECT_EQ(id.type, c.type);
    EXPECT_EQ(id.series, c.series);
  }
}

}  // namespace
}  // namespace kelva
