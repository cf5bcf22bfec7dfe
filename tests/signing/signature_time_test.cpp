// The program's own date rule for Authenticode signers, and the reader of
// the RFC 3161 time stamp that says when a signature was made.
#include "platform/win32/signature_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelva::platform::win32 {
namespace {

// Reads the text two hex digits at a time; a trailing odd digit is dropped by the i + 1 bound, and
// an empty string gives an empty vector, which the identifier cases rely on.
std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Midnight UTC of the given date, so differences between two days are whole multiples of 86400
// seconds of ticks.
Ticks day(int year, int month, int d) { return ticksFromUtc(year, month, d, 0, 0, 0); }

TEST(SignatureTime, CalendarTimesInFileTimeTicks) {
  EXPECT_EQ(ticksFromUtc(1601, 1, 1, 0, 0, 0), 0);
  // 1970 lies 11644473600 seconds after 1601, and the expected value is that times 10,000,000, so
  // a tick here is a tenth of a microsecond.
  EXPECT_EQ(ticksFromUtc(1970, 1, 1, 0, 0, 0), 116444736000000000LL);
  // Adds the Unix seconds of the instant to the 1601-to-1970 offset, checking a time of day as
  // well as a date.
  EXPECT_EQ(ticksFromUtc(2020, 5, 20, 18, 40, 0), (1590000000LL + 11644473600LL) * kTicksPerSecond);
  // Leap days: 2024 has one, 2100 has none, 2000 has one.
  EXPECT_EQ(day(2024, 3, 1) - day(2024, 2, 28), 2 * 86400 * kTicksPerSecond);
  // A century year is a leap year only when divisible by 400, so 2100 gets one day between these
  // dates and 2000 gets two.
  EXPECT_EQ(day(2100, 3, 1) - day(2100, 2, 28), 1 * 86400 * kTicksPerSecond);
  EXPECT_EQ(day(2000, 3, 1) - day(2000, 2, 28), 2 * 86400 * kTicksPerSecond);
}

// The cases fix the rule: without a time stamp the certificate counts only while notBefore <= now
// <= notAfter, both ends inclusive; with one, only the stamp must fall in that window and now no
// longer matters.
TEST(SignatureTime, TheSignerCertificateMustBeValidNowOrAtTheTimeStamp) {
  // A certificate of 2020 (the test publisher's expired one).
  const Ticks from = day(2020, 1, 1), to = day(2021, 1, 1);
  // Years past notAfter, so a case passes with this value only through its time stamp.
  const Ticks now = day(2026, 12, 16);
  struct Case {
    const char* name;
    bool timestamped;
    Ticks timestamp;
    Ticks now;
    bool inDate;
  } cases[] = {
      {"no time stamp, valid now", false, 0, day(2020, 6, 1), true},
      {"no time stamp, expired", false, 0, now, false},
      {"no time stamp, not yet valid", false, 0, day(2019, 12, 31), false},
      {"no time stamp, on its first tick", false, 0, from, true},
      {"no time stamp, on its last tick", false, 0, to, true},
      {"no time stamp, one tick after", false, 0, to + 1, false},
      {"stamped while valid, expired since", true, day(2020, 5, 20), now, true},
      {"stamped after it expired", true, day(2021, 1, 2), now, false},
      {"stamped one tick after it expired", true, to + 1, day(2020, 6, 1), false},
      {"stamped before it was valid, valid now", true, day(2019, 6, 1), day(2020, 6, 1), false},
      {"stamped on its last tick", true, to, now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same 2020 window and varies only the stamp and the current time.
    SignerDates dates;
    dates.notBefore = from;
    dates.notAfter = to;
    dates.timestamped = c.timestamped;
    dates.timestamp = c.timestamp;
    EXPECT_EQ(signerCertificateInDate(dates, c.now), c.inDate);
  }
}

// The TSTInfo of a time stamp that osslsigncode's own authority made for the
// build's signed samples (time 1590000000, SHA-256 imprint, policy 1.2.3.4.1).
const char kTimeStampInfo[] =
    "306E02010106042A0304013031300D060960864801650304020105000420A9948DF026D286BEED4FBFC97488BBDAD75FFB0F"
    "78B62CB529F251A694F726A5020900EE68FA70B233E19E180F32303230303532303138343030305A300A020101800201F4"
    "81016402086696251CE098C1DC";

TEST(SignatureTime, ReadsTheTimeAndImprintOfARealTimeStamp) {
  const std::vector<unsigned char> der = fromHex(kTimeStampInfo);
  TimeStampInfo info;
  ASSERT_TRUE(parseTimeStampInfo(der.data(), der.size(), &info));
  EXPECT_EQ(info.hashOid, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(info.imprint, fromHex("A9948DF026D286BEED4FBFC97488BBDAD75FFB0F78B62CB529F251A694F726A5"));
  // Same instant as the 1590000000 case above, so the stamp and the calendar conversion agree.
  EXPECT_EQ(info.genTime, ticksFromUtc(2020, 5, 20, 18, 40, 0));
}

TEST(SignatureTime, ACutOrExtendedTimeStampIsNoTimeStamp) {
  const std::vector<unsigned char> der = fromHex(kTimeStampInfo);
  // Every strict prefix, including the empty one at n = 0, must be refused.
  for (std::size_t n = 0; n < der.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<unsigned char> cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    TimeStampInfo info;
    EXPECT_FALSE(parseTimeStampInfo(cut.data(), cut.size(), &info));
  }
  std::vector<unsigned char> longer = der;
  // One extra byte after the encoding also fails, so the whole buffer must be the time stamp and
  // nothing more.
  longer.push_back(0);
  TimeStampInfo info;
  EXPECT_FALSE(parseTimeStampInfo(longer.data(), longer.size(), &info));
  // genTime as a UTCTime (tag 0x17) instead of a GeneralizedTime.
  std::vector<unsigned char> wrongTag = der;
  // find gives an index into the hex text; halving it gives the offset of the same byte in the
  // decoded buffer.
  const std::size_t at = std::string(kTimeStampInfo).find("180F3230") / 2;
  wrongTag[at] = 0x17;
  EXPECT_FALSE(parseTimeStampInfo(wrongTag.data(), wrongTag.size(), &info));
}

TEST(SignatureTime, GeneralizedTimes) {
  const Ticks base = ticksFromUtc(2020, 5, 20, 18, 40, 0);
  struct Case {
    const char* text;
    bool ok;
    Ticks expected;
  } cases[] = {
      {"20200520184000Z", true, base},
      {"20200520184000.5Z", true, base + 5000000},
      {"20200520184000.1234567Z", true, base + 1234567},
      {"20200520184000.123456789Z", true, base + 1234567},  // finer than a tick: cut
      {"20200520184000", false, 0},
      {"2020052018400Z", false, 0},
      {"20201320184000Z", false, 0},
      {"20200500184000Z", false, 0},
      {"20200520244000Z", false, 0},
      {"20200520184000.Z", false, 0},
      {"20200520184000,5Z", false, 0},
      {"2020052018400aZ", false, 0},
      {"20200520184000+0100", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string t = c.text;
    // Starts at -1 so that a success which never writes the result shows up as a mismatch.
    Ticks at = -1;
    EXPECT_EQ(der::generalizedTime(reinterpret_cast<const unsigned char*>(t.data()), t.size(), &at), c.ok);
    if (c.ok) {
      EXPECT_EQ(at, c.expected);
    }
  }
}

TEST(SignatureTime, ObjectIdentifiers) {
  struct Case {
    const char* hex;
    const char* dotted;  // nullptr: not an identifier
  } cases[] = {
      {"2A864886F70D", "1.2.840.113549"},
      {"608648016503040201", "2.16.840.1.101.3.4.2.1"},
      {"2B0E03021A", "1.3.14.3.2.26"},
      {"2A0304", "1.2.3.4"},
      {"2A8648", "1.2.840"},
      {"2A864886", nullptr},  // the last arc cut off
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<unsigned char> der = fromHex(c.hex);
    std::string dotted;
    EXPECT_EQ(der::dottedOid(der.data(), der.size(), &dotted), c.dotted != nullptr);
    if (c.dotted != nullptr) {
      EXPECT_EQ(dotted, c.dotted);
    }
  }
}

}  // namespace
}  // namespace kelva::platform::win32
