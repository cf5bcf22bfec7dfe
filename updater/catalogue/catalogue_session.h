// The catalogue exchange: obtains the content list ("Lista") for the
// connected player once per run and keeps its text.
//
// Three plain-HTTP requests: the directory server names the project's
// catalogue server ("/project/project-server-prefix"); that server is told
// which player asks (the VK) under a per-installation identifier (the GUID,
// kept in the settings key); then it returns the content list. Every answer
// is a URL-encoded key/value text whose "status" must be exactly "ok". In
// list mode ("-LISTA") no server is asked: the list is the file "Lista.txt"
// in the temp folder.
//
// Used by the catalogue worker only, one call at a time; the text is read by
// the passes of update_selection.h and, after a self-update, restored by the
// pending-work code. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/net_access.h"
#include "updater/device/device_identity.h"

namespace kelva {

namespace catalogue {
inline constexpr char kListaFile[] = "Lista.txt";
inline constexpr char kDefaultProjectId[] = "KELVA";
inline constexpr char kDirectoryPath[] = "/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=";
inline constexpr char kProjectServerPrefixPath[] = "/project/project-server-prefix";
inline constexpr char kStatusOk[] = "ok";
// VK: "KLV03" + type + controller digit + region letter, padded with "0".
inline constexpr char kVkPrefix[] = "KLV03";
inline constexpr char kVkUnknown[] = "UNKNOWN";
inline constexpr std::size_t kVkMinLength = 7;
inline constexpr std::size_t kVkPaddedLength = 20;
// GUID: prefix + the tail of a random UUID, 32 characters in all.
inline constexpr char kGuidPrefixWithSerial[] = "DOR01";
inline constexpr char kGuidPrefixNoSerial[] = "DOR00";
inline constexpr std::size_t kGuidLength = 32;
}  // namespace catalogue

// A new random UUID as text, in any case, with or without dashes
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"). Tests pass their own.
using GuidSource = std::function<std::string()>;
// The program's source: a version-4 UUID from the standard library's random
// device.
std::string randomUuidText();

struct CatalogueSessionConfig {
  std::string directoryServer;  // BuildSettings::directoryServer, no trailing "/"
  std::string tempFolder;       // UpdaterState::tempFolder, ends with "/"
  bool listMode = false;        // UpdaterState::listMode
};

class CatalogueSession {
 public:
  static constexpr std::uint32_t kNotFound = SettingsStore::kKeyUnavailable;  // 1812

  CatalogueSession(NetAccess& net, SettingsStore& settings, platform::Registry& registry,
                   platform::FileSystem& fs, platform::DebugOutput& debug, const DeviceState& device,
                   CatalogueSessionConfig config, GuidSource guids = randomUuidText);

  // Makes sure the content list text is there: true when it is (already
  // loaded, read in list mode, or received with status "ok").
  bool GetLista();
  // Builds the VK from the identity; false when it is shorter than 7.
  bool GetTheVK();
  // Finds the stored GUID for this player, or makes, stores and uses a new one.
  void GetTheGUID();
  // 0 when a stored GUID was taken (it becomes guid()), kNotFound otherwise.
  std::uint32_t FindGUIDInRegistry();
  // Stores `guid` as the next GUID of this type and controller digit: 0, or
  // kNotFound when the settings key cannot be opened.
  std::uint32_t SaveGUIDInRegistry(const std::string& guid);

  const std::string& listaText() const { return lista_; }
  bool loaded() const { return loaded_; }
  const std::string& vk() const { return vk_; }
  const std::string& guid() const { return guid_; }

  // A saved content list brought back after a self-update counts as loaded.
  void restoreLista(std::string text);
  // A new check after one that found nothing asks the servers again.
  void clearLoaded() { loaded_ = false; }

 private:
  std::string controllerDigit() const;

  NetAccess& net_;
  SettingsStore& settings_;
  platform::Registry& registry_;
  platform::FileSystem& fs_;
  platform::DebugOutput& debug_;
  const DeviceState& device_;
  CatalogueSessionConfig config_;
  GuidSource guids_;
  Trace trace_;

  std::string lista_;
  bool loaded_ = false;
  std::string vk_;
  std::string guid_;
};

}  // namespace kelva
