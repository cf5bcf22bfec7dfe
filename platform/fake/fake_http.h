// PLACEHOLDER: replaced by the real fake.
#pragma once
#include "platform/http.h"
namespace kelva::platform::fake {
class FakeHttp : public Http {
 public:
  bool parseUrl(std::string_view, HttpUrlParts*) override { return false; }
  std::unique_ptr<HttpSession> openSession(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  bool connectedState() override { return false; }
  bool checkConnection(std::string_view) override { return false; }
};
}  // namespace kelva::platform::fake
