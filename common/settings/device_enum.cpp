#include "common/settings/device_enum.h"

#include <string>

#include "common/util/text_case.h"

namespace kelva::enumkeys {

namespace {

// Where `pattern` first occurs in `path`, when that is after the start.
std::size_t findAfterStart(std::string_view path, std::string_view pattern) {
  const std::size_t at = path.find(pattern);
  return at == 0 ? std::string_view::npos : at;
}

std::string vendorPattern(std::string_view vendorId) { return "VID_" + upperAscii(vendorId) + "&PID"; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal number at the start of `s` (an optional "0X" skipped), up to
// the first character that is not a hexadecimal digit.
std::uint32_t readHex(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'X' || s[1] == 'x')) s.remove_prefix(2);
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace

std::size_t findMscPlayer(std::string_view upperPath) { return findAfterStart(upperPath, kMscPrefix); }

bool isVendorDevice(std::string_view upperPath, std::string_view vendorId) {
  return findAfterStart(upperPath, vendorPattern(vendorId)) != std::string_view::npos;
}

bool isFamilyMtpPlayer(std::string_view upperPath, std::string_view vendorId) {
  const std::string pattern = vendorPattern(vendorId) + "_";
  const std::size_t at = findAfterStart(upperPath, pattern);
  if (at == std::string_view::npos) return false;
  const std::uint32_t product = readHex(upperPath.substr(at + pattern.size(), 4));
  return product >= kMtpProductFirst && product <= kMtpProductLast;
}

}  // namespace kelva::enumkeys
