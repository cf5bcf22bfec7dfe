// PLACEHOLDER: replaced by the real backend.
#include "platform/posix/posix_internal.h"
namespace kelva::platform::posix {
namespace {
class NoHttp final : public Http {
 public:
  bool parseUrl(std::string_view, HttpUrlParts*) override { return false; }
  std::unique_ptr<HttpSession> openSession(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  bool connectedState() override { return false; }
  bool checkConnection(std::string_view) override { return false; }
};
}  // namespace
std::unique_ptr<Http> makeHttp() { return std::make_unique<NoHttp>(); }
}  // namespace kelva::platform::posix
