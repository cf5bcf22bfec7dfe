#include "updater/device/model_table.h"

namespace kelva {

namespace {

struct ModelRow {
  const char* token;
  const char* series;
};

// Order matters: the first token found wins.
constexpr ModelRow kModels[] = {
    {"ZAPO", "ZAPO"}, {"VENTORA", "VENTORA"}, {"MIRU", "MIRU"}, {"P310", "P300"},
    {"P320", "P300"}, {"P510", "P500"},       {"P520", "P500"}, {"P530", "P500"},
    {"R710", "R700"}, {"R720", "R700"},       {"R730", "R700"}, {"R740", "R700"},
    {"T910", "T900"}, {"T920", "T900"},       {"T930", "T900"}, {"T940", "T900"},
};

}  // namespace

void FindDeviceSeries(DeviceIdentity& identity) {
  for (const ModelRow& row : kModels) {
    if (identity.type.find(row.token) != std::string::npos) {
      identity.type = row.token;
      identity.series = row.series;
      return;
    }
  }
  identity.series = kSeriesUnknown;
}

}  // namespace kelva
