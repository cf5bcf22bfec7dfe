#include "common/settings/settings_store.h"

#include <memory>
#include <vector>

#include "platform/error.h"

namespace kelva {

using platform::RegAccess;
using platform::RegistryKey;
using platform::RegRoot;
using platform::RegValue;
using platform::SysError;

namespace settings {

std::string guidCountValueName(std::string_view type, std::string_view controllerDigit) {
  std::string name(type);
  name += controllerDigit;
  name += "count";
  return name;
}

std::string guidValueName(std::string_view type, std::string_view controllerDigit, unsigned n) {
  std::string name(type);
  name += controllerDigit;
  name += "GUID";
  name += std::to_string(n);
  return name;
}

}  // namespace settings

namespace {

// The buffer RegQuerySZ reads into; a longer value does not fit and is not read.
constexpr std::size_t kQueryBufferSize = 1024;

// Registry data taken as text: up to the first zero, whatever the value's type.
std::string dataAsText(const std::vector<std::uint8_t>& data) {
  std::string text(data.begin(), data.end());
  std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

bool dataAsDword(const RegValue& value, std::uint32_t* out) {
  if (value.data.size() != 4) return false;
  *out = static_cast<std::uint32_t>(value.data[0]) | (static_cast<std::uint32_t>(value.data[1]) << 8) |
         (static_cast<std::uint32_t>(value.data[2]) << 16) | (static_cast<std::uint32_t>(value.data[3]) << 24);
  return true;
}

}  // namespace

SettingsStore::SettingsStore(platform::Registry& registry, platform::DebugOutput& debug)
    : registry_(registry), trace_(debug) {}

std::string SettingsStore::RegQuerySZ(RegistryKey& key, std::string_view name) {
  const std::string nameText(name);
  std::string result;
  RegValue value;
  SysError rc = key.queryValue(name, &value);
  if (rc == platform::kOk && value.data.size() > kQueryBufferSize) rc = platform::kErrMoreData;
  if (rc != platform::kOk) {
    trace_.debugTrace("FAILED rc=%d", static_cast<int>(rc));
  } else {
    result = dataAsText(value.data);
  }
  trace_.debugTrace("SUCCEDED Key= %s, result=%s", nameText.c_str(), result.c_str());
  return result;
}

std::uint32_t SettingsStore::RegQueryDWORD(RegistryKey& key, std::string_view name) {
  RegValue value;
  std::uint32_t result = 0;
  if (key.queryValue(name, &value) != platform::kOk || !dataAsDword(value, &result)) return 0;
  return result;
}

std::string SettingsStore::RegGetStringValueFromKey(std::string_view keyPath, std::string_view name) {
  const std::string nameText(name);
  std::unique_ptr<RegistryKey> key;
  RegValue value;
  if (registry_.openKey(RegRoot::LocalMachine, keyPath, RegAccess::Read, &key) != platform::kOk ||
      key->queryValue(name, &value) != platform::kOk) {
    trace_.debugTrace("Key does not exist: %s", nameText.c_str());
    return std::string();
  }
  return dataAsText(value.data);
}

std::uint32_t SettingsStore::RegGetDWORDValueFromKey(std::string_view keyPath, std::string_view name) {
  std::unique_ptr<RegistryKey> key;
  if (registry_.openKey(RegRoot::LocalMachine, keyPath, RegAccess::Read, &key) != platform::kOk)
    return kKeyUnavailable;
  return RegQueryDWORD(*key, name);
}

int SettingsStore::RegSetStringKeyWithValue(std::string_view name, std::string_view text) {
  std::unique_ptr<RegistryKey> key;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSettingsKey, RegAccess::Write, &key) !=
      platform::kOk)
    return 1;
  // Stored with its terminating zero, as every reader of the key expects.
  std::string data(text);
  return key->setValue(name, platform::kRegSz, data.c_str(), data.size() + 1) == platform::kOk ? 0 : 1;
}

int SettingsStore::RegRemoveStringKey(std::string_view name) {
  std::unique_ptr<RegistryKey> key;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSettingsKey, RegAccess::Write, &key) !=
      platform::kOk)
    return 1;
  return key->deleteValue(name) == platform::kOk ? 0 : 1;
}

std::uint32_t SettingsStore::RegSetDWORDKeyWithValue(std::string_view name, std::uint32_t value) {
  std::unique_ptr<RegistryKey> key;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSettingsKey, RegAccess::Write, &key) !=
      platform::kOk)
    return kKeyUnavailable;
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return key->setValue(name, platform::kRegDword, bytes, sizeof bytes) == platform::kOk ? 0 : kCannotWrite;
}

std::string SettingsStore::RegGetProjectIDKey() {
  trace_.debugTrace("Get Project ID key from registry.");
  std::string projectId;
  std::unique_ptr<RegistryKey> key;
  RegValue value;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSettingsKey, RegAccess::Read, &key) ==
          platform::kOk &&
      key->queryValue(settings::kProjectId, &value) == platform::kOk) {
    projectId = dataAsText(value.data);
  }
  if (projectId.empty()) {
    trace_.debugTrace("Project ID key does not exist.");
  } else {
    trace_.debugTrace("Get Project ID key from registry=%s.", projectId.c_str());
  }
  return projectId;
}

std::uint32_t SettingsStore::RegCreateUpdaterKey() {
  std::unique_ptr<RegistryKey> existing;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSettingsKey, RegAccess::Read, &existing) ==
      platform::kOk)
    return 0;

  std::unique_ptr<RegistryKey> software;
  if (registry_.openKey(RegRoot::LocalMachine, settings::kSoftwareKey, RegAccess::Write, &software) !=
      platform::kOk)
    return kKeyUnavailable;

  std::unique_ptr<RegistryKey> maker;
  if (software->openSubKey(settings::kMakerKey, RegAccess::Write, &maker) != platform::kOk) {
    bool created = false;
    if (software->createSubKey(settings::kMakerKey, &maker, &created) != platform::kOk) return kCannotCreate;
  }

  std::unique_ptr<RegistryKey> updater;
  bool created = false;
  if (maker->createSubKey(settings::kUpdaterKey, &updater, &created) != platform::kOk) return kCannotCreate;
  return 0;
}

std::string SettingsStore::updaterPath() {
  std::string path = RegGetStringValueFromKey(settings::kSettingsKey, settings::kUpdaterPath);
  if (path == " ") path.clear();
  return path;
}

}  // namespace kelva
