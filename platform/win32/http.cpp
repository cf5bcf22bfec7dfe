// PLACEHOLDER: replaced by the real backend.
#include "platform/win32/support.h"
namespace kelva::platform::win32 {
namespace {
class NoHttp final : public Http {
 public:
  bool parseUrl(std::string_view, HttpUrlParts*) override { return false; }
  std::unique_ptr<HttpSession> openSession(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  bool connectedState() override { return false; }
  bool checkConnection(std::string_view) override { return false; }
};
}  // namespace
std::unique_ptr<Http> createHttp() { return std::make_unique<NoHttp>(); }
}  // namespace kelva::platform::win32
