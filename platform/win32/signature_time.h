// When an Authenticode signature was made, and whether the signer's
// certificate was valid then: the program's own date rule, applied after the
// system's trust verification whatever that said (some systems' verification
// lets an expired certificate through). Pure code without <windows.h>, so
// that it is tested on every build.
//
//   - Without a time stamp the signature counts as made now: the signer's
//     certificate must be valid now (NotBefore <= now <= NotAfter).
//   - With a verified time stamp the certificate must have been valid at the
//     time stamp's time; it may have expired since.
//
// The time stamp the publishing tool makes is an RFC 3161 token: a signed
// TSTInfo whose genTime says when, and whose messageImprint is the hash of
// the signature it stamps. parseTimeStampInfo reads those two fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelva::platform::win32 {

// A moment as Windows counts it (FILETIME): 100-nanosecond ticks since
// 1601-01-01 00:00 UTC.
using Ticks = std::int64_t;

constexpr Ticks kTicksPerSecond = 10000000;

// The ticks of a UTC calendar time (proleptic Gregorian), no range checks.
inline Ticks ticksFromUtc(int year, int month, int day, int hour, int minute, int second) {
  // Days since 1970-01-01 (H. Hinnant's days_from_civil).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return (unixSeconds + 11644473600LL) * kTicksPerSecond;
}

struct SignerDates {
  Ticks notBefore = 0;  // the signer certificate's validity
  Ticks notAfter = 0;
  bool timestamped = false;  // a verified time stamp says when the signature was made
  Ticks timestamp = 0;
};

// Whether the signer's certificate was valid when the signature counts as
// made: at the time stamp when there is one, else now.
inline bool signerCertificateInDate(const SignerDates& dates, Ticks now) {
  const Ticks at = dates.timestamped ? dates.timestamp : now;
  return dates.notBefore <= at && at <= dates.notAfter;
}

struct TimeStampInfo {
  std::string hashOid;                 // messageImprint's hash algorithm, dotted ("2.16.840.1.101.3.4.2.1")
  std::vector<unsigned char> imprint;  // messageImprint's hashed message
  Ticks genTime = 0;
};

namespace der {

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  // The next element: its tag and its contents; false when it does not fit.
  bool next(unsigned char* tag, const unsigned char** body, std::size_t* size) {
    if (end - p < 2) return false;
    *tag = p[0];
    std::size_t length = p[1];
    const unsigned char* q = p + 2;
    if (length & 0x80) {
      const std::size_t octets = length & 0x7f;
      if (octets == 0 || octets > 4 || static_cast<std::size_t>(end - q) < octets) return false;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = length << 8 | *q++;
    }
    if (static_cast<std::size_t>(end - q) < length) return false;
    *body = q;
    *size = length;
    p = q + length;
    return true;
  }

  bool expect(unsigned char wanted, Reader* inner) {
    unsigned char tag = 0;
    const unsigned char* body = nullptr;
    std::size_t size = 0;
    if (!next(&tag, &body, &size) || tag != wanted) return false;
    if (inner != nullptr) *inner = Reader{body, body + size};
    return true;
  }
};

inline bool dottedOid(const unsigned char* body, std::size_t size, std::string* out) {
  if (size == 0) return false;
  std::vector<std::uint64_t> arcs;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (value > (UINT64_MAX >> 7)) return false;
    value = value << 7 | (body[i] & 0x7f);
    if ((body[i] & 0x80) == 0) {
      arcs.push_back(value);
      value = 0;
    } else if (i + 1 == size) {
      return false;  // the last arc is cut off
    }
  }
  const std::uint64_t first = arcs[0] < 40 ? 0 : arcs[0] < 80 ? 1 : 2;
  *out = std::to_string(first) + "." + std::to_string(arcs[0] - first * 40);
  for (std::size_t i = 1; i < arcs.size(); ++i) *out += "." + std::to_string(arcs[i]);
  return true;
}

// "YYYYMMDDHHMMSS[.f...]Z": the only form RFC 3161 allows.
inline bool generalizedTime(const unsigned char* body, std::size_t size, Ticks* out) {
  if (size < 15 || body[size - 1] != 'Z') return false;
  int v[14];
  for (int i = 0; i < 14; ++i) {
    if (body[i] < '0' || body[i] > '9') return false;
    v[i] = body[i] - '0';
  }
  const int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const int month = v[4] * 10 + v[5], day = v[6] * 10 + v[7];
  const int hour = v[8] * 10 + v[9], minute = v[10] * 10 + v[11], second = v[12] * 10 + v[13];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  Ticks fraction = 0;
  if (size > 15) {
    // ".d...": at most seven digits count (the ticks' resolution).
    if (body[14] != '.' || size == 16) return false;
    Ticks scale = kTicksPerSecond;
    for (std::size_t i = 15; i + 1 < size; ++i) {
      if (body[i] < '0' || body[i] > '9') return false;
      scale /= 10;
      fraction += (body[i] - '0') * scale;
    }
  }
  *out = ticksFromUtc(year, month, day, hour, minute, second) + fraction;
  return true;
}

}  // namespace der

// Reads genTime and messageImprint of a DER TSTInfo; false when the bytes
// are not one.
inline bool parseTimeStampInfo(const unsigned char* data, std::size_t size, TimeStampInfo* out) {
  der::Reader top{data, data + size};
  der::Reader info{nullptr, nullptr};
  if (!top.expect(0x30, &info) || top.p != top.end) return false;
  if (!info.expect(0x02, nullptr)) return false;  // version
  if (!info.expect(0x06, nullptr)) return false;  // policy
  der::Reader imprint{nullptr, nullptr}, algorithm{nullptr, nullptr};
  if (!info.expect(0x30, &imprint) || !imprint.expect(0x30, &algorithm)) return false;
  unsigned char tag = 0;
  const unsigned char* body = nullptr;
  std::size_t length = 0;
  if (!algorithm.next(&tag, &body, &length) || tag != 0x06 || !der::dottedOid(body, length, &out->hashOid)) {
    return false;
  }
  if (!imprint.next(&tag, &body, &length) || tag != 0x04 || length == 0) return false;
  out->imprint.assign(body, body + length);
  if (!info.expect(0x02, nullptr)) return false;  // serialNumber
  if (!info.next(&tag, &body, &length) || tag != 0x18) return false;
  return der::generalizedTime(body, length, &out->genTime);
}

}  // namespace kelva::platform::win32
