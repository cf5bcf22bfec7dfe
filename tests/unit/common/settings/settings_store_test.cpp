#include "common/settings/settings_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using platform::RegAccess;
using platform::RegistryKey;
using platform::RegRoot;
using platform::RegValue;

constexpr RegRoot kHklm = RegRoot::LocalMachine;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // A machine with the settings key in place, as after installation.
  void SetUp() override { makeKey(settings::kSettingsKey); }

  void makeKey(const char* path) {
    std::unique_ptr<RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(kHklm, path, &key, &created), platform::kOk);
  }

  void putRaw(const char* path, const char* name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    std::unique_ptr<RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(kHklm, path, &key, &created), platform::kOk);
    ASSERT_EQ(key->setValue(name, type, data.data(), data.size()), platform::kOk);
  }

  void putString(const char* name, const std::string& text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    putRaw(settings::kSettingsKey, name, platform::kRegSz, data);
  }

  std::unique_ptr<RegistryKey> openSettings() {
    std::unique_ptr<RegistryKey> key;
    EXPECT_EQ(fake.registry.openKey(kHklm, settings::kSettingsKey, RegAccess::Read, &key), platform::kOk);
    return key;
  }

  platform::fake::FakePlatform fake;
  SettingsStore store{fake.registry, fake.debug};
};

// --- names ---

TEST(SettingsNamesTest, GuidValueNamesJoinTypeDigitAndSuffix) {
  EXPECT_EQ(settings::guidCountValueName("P520", "2"), "P5202count");
  EXPECT_EQ(settings::guidValueName("P520", "2", 1), "P5202GUID1");
  EXPECT_EQ(settings::guidValueName("R700", "1", 12), "R7001GUID12");
}

TEST(SettingsNamesTest, ThirteenDistinctPendingValues) {
  std::set<std::string> names(std::begin(settings::kPendingValues), std::end(settings::kPendingValues));
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(std::size(settings::kPendingValues), 13u);
}

// --- strings ---

TEST_F(SettingsStoreTest, StringIsStoredWithItsTerminatingZero) {
  ASSERT_EQ(store.RegSetStringKeyWithValue(settings::kListaPath, "C:\\t\\l.txt"), 0);
  std::optional<RegValue> raw = fake.registry.peek(kHklm, settings::kSettingsKey, settings::kListaPath);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, platform::kRegSz);
  const std::string expected("C:\\t\\l.txt", 11);  // 10 characters and the zero
  EXPECT_EQ(std::string(raw->data.begin(), raw->data.end()), expected);

  ASSERT_EQ(store.RegSetStringKeyWithValue(settings::kCrossRegion, ""), 0);
  raw = fake.registry.peek(kHklm, settings::kSettingsKey, settings::kCrossRegion);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data, std::vector<std::uint8_t>{0});
}

TEST_F(SettingsStoreTest, StringRoundTripsAndRemoves) {
  ASSERT_EQ(store.RegSetStringKeyWithValue("UM_Name", "Manual P300"), 0);
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kSettingsKey, "um_name"), "Manual P300");

  EXPECT_EQ(store.RegRemoveStringKey("UM_Name"), 0);
  EXPECT_FALSE(fake.registry.peek(kHklm, settings::kSettingsKey, "UM_Name").has_value());
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kSettingsKey, "UM_Name"), "");
  EXPECT_TRUE(fake.debug.contains("Key does not exist: UM_Name"));

  // Removing what is not there is a failure the caller sees.
  EXPECT_EQ(store.RegRemoveStringKey("UM_Name"), 1);
}

TEST_F(SettingsStoreTest, StringWritesFailWithOneWhenKeyIsUnavailable) {
  fake.registry.failWrite(kHklm, settings::kSettingsKey, platform::kErrAccessDenied);
  EXPECT_EQ(store.RegSetStringKeyWithValue("SMC_Name", "x"), 1);
  EXPECT_EQ(store.RegRemoveStringKey("SMC_Name"), 1);
  EXPECT_FALSE(fake.registry.peek(kHklm, settings::kSettingsKey, "SMC_Name").has_value());

  fake.registry.failWrite(kHklm, settings::kSettingsKey, platform::kOk);
  fake.registry.failOpen(kHklm, settings::kSettingsKey, platform::kErrAccessDenied);
  EXPECT_EQ(store.RegSetStringKeyWithValue("SMC_Name", "x"), 1);
  EXPECT_EQ(store.RegRemoveStringKey("SMC_Name"), 1);
}

TEST_F(SettingsStoreTest, StringReadTakesAnyTypeAsText) {
  // No terminator stored, a binary value, and a value longer than RegQuerySZ's buffer.
  putRaw(settings::kSettingsKey, "NoZero", platform::kRegBinary, {'a', 'b', 'c'});
  putRaw(settings::kSettingsKey, "Embedded", platform::kRegExpandSz, {'x', 0, 'y', 0});
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kSettingsKey, "NoZero"), "abc");
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kSettingsKey, "Embedded"), "x");

  putString("Long", std::string(3000, 'L'));
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kSettingsKey, "Long"), std::string(3000, 'L'));
}

TEST_F(SettingsStoreTest, StringReadFromAnotherKey) {
  putRaw(settings::kMediaConverterKey, settings::kConverterVersion, platform::kRegSz, {'2', '.', '1', 0});
  EXPECT_EQ(store.RegGetStringValueFromKey(settings::kMediaConverterKey, settings::kConverterVersion), "2.1");
  EXPECT_EQ(store.RegGetStringValueFromKey("Software\\Dorvane\\Nothing", "Version"), "");
  EXPECT_TRUE(fake.debug.contains("Key does not exist: Version"));
}

TEST_F(SettingsStoreTest, UpdaterPathTreatsEmptyAndSingleBlankAsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", std::string(""), ""},
      {"single blank", std::string(" "), ""},
      {"two blanks kept", std::string("  "), "  "},
      {"folder", std::string("C:\\Kelva"), "C:\\Kelva"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.RegRemoveStringKey(settings::kUpdaterPath);
    if (c.stored) putString(settings::kUpdaterPath, *c.stored);
    EXPECT_EQ(store.updaterPath(), c.expected);
  }
}

// --- RegQuerySZ and RegQueryDWORD on an open key ---

TEST_F(SettingsStoreTest, QuerySzTracesEveryCall) {
  putString("SIMULATORPATH", "F:");
  std::unique_ptr<RegistryKey> key = openSettings();
  ASSERT_TRUE(key);

  EXPECT_EQ(store.RegQuerySZ(*key, "SIMULATORPATH"), "F:");
  EXPECT_EQ(fake.debug.lines(), std::vector<std::string>{"SUCCEDED Key= SIMULATORPATH, result=F:"});

  fake.debug.clear();
  EXPECT_EQ(store.RegQuerySZ(*key, "Missing"), "");
  EXPECT_EQ(fake.debug.lines(),
            (std::vector<std::string>{"FAILED rc=2", "SUCCEDED Key= Missing, result="}));
}

TEST_F(SettingsStoreTest, QuerySzRefusesValuesLongerThanItsBuffer) {
  putRaw(settings::kSettingsKey, "Fits", platform::kRegSz, std::vector<std::uint8_t>(1024, 'f'));
  std::vector<std::uint8_t> tooLong(1024, 'g');
  tooLong.push_back(0);
  putRaw(settings::kSettingsKey, "TooLong", platform::kRegSz, tooLong);
  std::unique_ptr<RegistryKey> key = openSettings();
  ASSERT_TRUE(key);

  EXPECT_EQ(store.RegQuerySZ(*key, "Fits"), std::string(1024, 'f'));
  fake.debug.clear();
  EXPECT_EQ(store.RegQuerySZ(*key, "TooLong"), "");
  EXPECT_TRUE(fake.debug.contains("FAILED rc=234"));
}

TEST_F(SettingsStoreTest, QueryDwordIsZeroWhenMissingOrNotFourBytes) {
  putRaw(settings::kSettingsKey, "Four", platform::kRegDword, {0x78, 0x56, 0x34, 0x12});
  putRaw(settings::kSettingsKey, "Eight", platform::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0});
  putRaw(settings::kSettingsKey, "Two", platform::kRegBinary, {1, 0});
  std::unique_ptr<RegistryKey> key = openSettings();
  ASSERT_TRUE(key);
  EXPECT_EQ(store.RegQueryDWORD(*key, "Four"), 0x12345678u);
  EXPECT_EQ(store.RegQueryDWORD(*key, "Eight"), 0u);
  EXPECT_EQ(store.RegQueryDWORD(*key, "Two"), 0u);
  EXPECT_EQ(store.RegQueryDWORD(*key, "Missing"), 0u);
}

// --- DWORDs ---

TEST_F(SettingsStoreTest, CheckForUpdatesAutoRoundTripsAndDefaultsToZero) {
  EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto), 0u);
  ASSERT_EQ(store.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, 1), 0u);
  EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto), 1u);

  std::optional<RegValue> raw = fake.registry.peek(kHklm, settings::kSettingsKey, settings::kCheckForUpdatesAuto);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, platform::kRegDword);
  EXPECT_EQ(raw->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));

  ASSERT_EQ(store.RegSetDWORDKeyWithValue(settings::kCurrentLanguage, 1036), 0u);
  EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCurrentLanguage), 1036u);
}

TEST_F(SettingsStoreTest, DwordFailureCodes) {
  // A key that cannot be opened reads as 1812, which callers take as the value.
  EXPECT_EQ(store.RegGetDWORDValueFromKey("Software\\Dorvane\\Nothing", "CurrentLanguage"), 1812u);

  fake.registry.failWrite(kHklm, settings::kSettingsKey, platform::kErrAccessDenied);
  EXPECT_EQ(store.RegSetDWORDKeyWithValue(settings::kCurrentLanguage, 1031), 1013u);

  fake.registry.failOpen(kHklm, settings::kSettingsKey, platform::kErrAccessDenied);
  EXPECT_EQ(store.RegSetDWORDKeyWithValue(settings::kCurrentLanguage, 1031), 1812u);
  EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCurrentLanguage), 1812u);
  EXPECT_FALSE(fake.registry.peek(kHklm, settings::kSettingsKey, settings::kCurrentLanguage).has_value());
}

// --- PROJECTID ---

TEST_F(SettingsStoreTest, ProjectIdAndItsTraceLines) {
  EXPECT_EQ(store.RegGetProjectIDKey(), "");
  EXPECT_EQ(fake.debug.lines(),
            (std::vector<std::string>{"Get Project ID key from registry.", "Project ID key does not exist."}));

  putString(settings::kProjectId, "KELVA2");
  fake.debug.clear();
  EXPECT_EQ(store.RegGetProjectIDKey(), "KELVA2");
  EXPECT_EQ(fake.debug.lines(), (std::vector<std::string>{"Get Project ID key from registry.",
                                                          "Get Project ID key from registry=KELVA2."}));
}

// --- RegCreateUpdaterKey ---

class CreateUpdaterKeyTest : public ::testing::Test {
 protected:
  void makeKey(const char* path) {
    std::unique_ptr<RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(kHklm, path, &key, &created), platform::kOk);
  }
  bool settingsKeyExists() { return fake.registry.keyExists(kHklm, settings::kSettingsKey); }

  platform::fake::FakePlatform fake;
  SettingsStore store{fake.registry, fake.debug};
};

TEST_F(CreateUpdaterKeyTest, CreatesTheSettingsKeyBelowAnExistingMakerKey) {
  makeKey("SOFTWARE\\Dorvane\\Other Product");
  EXPECT_EQ(store.RegCreateUpdaterKey(), 0u);
  EXPECT_TRUE(settingsKeyExists());
  EXPECT_TRUE(fake.registry.keyExists(kHklm, "Software\\Dorvane\\Other Product"));
}

TEST_F(CreateUpdaterKeyTest, CreatesTheMakerKeyWhenMissing) {
  makeKey("SOFTWARE");
  EXPECT_EQ(store.RegCreateUpdaterKey(), 0u);
  EXPECT_TRUE(settingsKeyExists());
}

TEST_F(CreateUpdaterKeyTest, ExistingKeyIsOnlyOpened) {
  // Without write rights anywhere below SOFTWARE the create path would fail
  // with 1011; an existing key must not get that far.
  makeKey(settings::kSettingsKey);
  fake.registry.failWrite(kHklm, "SOFTWARE", platform::kErrAccessDenied);
  EXPECT_EQ(store.RegCreateUpdaterKey(), 0u);
}

TEST_F(CreateUpdaterKeyTest, FailureCodes) {
  struct Case {
    const char* name;
    const char* existing;   // key made before
    const char* openFault;  // opening at or below it fails
    const char* writeFault;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"SOFTWARE cannot be opened", "SOFTWARE", "SOFTWARE", nullptr, 1812},
      {"no SOFTWARE at all", nullptr, nullptr, nullptr, 1812},
      {"maker key cannot be created", "SOFTWARE", nullptr, "SOFTWARE\\Dorvane", 1011},
      {"settings key cannot be created", "SOFTWARE\\Dorvane", nullptr, settings::kSettingsKey, 1011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakePlatform local;
    SettingsStore localStore(local.registry, local.debug);
    if (c.existing) {
      std::unique_ptr<RegistryKey> key;
      bool created = false;
      ASSERT_EQ(local.registry.createKey(kHklm, c.existing, &key, &created), platform::kOk);
    }
    if (c.openFault) local.registry.failOpen(kHklm, c.openFault, platform::kErrAccessDenied);
    if (c.writeFault) local.registry.failWrite(kHklm, c.writeFault, platform::kErrAccessDenied);
    EXPECT_EQ(localStore.RegCreateUpdaterKey(), c.expected);
    EXPECT_FALSE(local.registry.keyExists(kHklm, settings::kSettingsKey));
  }
}

}  // namespace
}  // namespace kelva
