/*
 * Translates system error numbers into the MTP layer's small results.
 */
#include "mtp/mtp_types.h"

namespace kelva::mtp {

// Searches the pairs below in order. Several numbers share one result, and any number not listed
// gives kMtpUnknownError (25).
int MtpResultFromSysError(platform::SysError error) {
  struct Entry {
    platform::SysError error;
    int result;
  };
  static const Entry kTable[] = {
      {0, kMtpOk},           {5, 1},    {1247, 1}, {230, 2},  {1223, 3}, {1629, 4},
      {1167, 5},             {13, 6},   {1609, 7}, {1117, 8}, {997, 9},  {21, 10},
      {50, 11},              {30, 12},  {8, 18},   {14, 18},  {122, 18}, {84, 21},
      {29, 28},              {1460, 29}, {996, 30}, {1168, 31}, {1804, 32}, {534, 33},
      {8255, 16},
  };
  for (const Entry& e : kTable) {
    if (e.error == error) return e.result;
  }
  return kMtpUnknownError;
}

}  // namespace kelva::mtp
