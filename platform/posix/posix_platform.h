// The posix backend's own entry points (the portable code uses
// createSystemPlatform; tests and tools use these to pick a root and to plug
// drives in and out).
//
// Everything the backend keeps lives below one root folder (docs/platform.md):
//   <root>/registry/HKLM, <root>/registry/HKCU   the registry store
//   <root>/drives                                the drive table
//   <root>/drive_c                               drive C: unless the table maps it
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"

namespace kelva::platform::posix {

struct PosixOptions {
  // The backend's state folder (registry store, drive table, drive folders).
  // Empty: $KELVA_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/kelva.
  std::string root;
};

std::unique_ptr<PlatformBackend> createPosixPlatform(const PosixOptions& options);

// The root a PosixOptions with an empty root resolves to.
std::string defaultRoot();

// --- The drive table --------------------------------------------------------
//
// The file <root>/drives maps drive letters to folders. It is the only copy of
// the table: every backend built on the same root reads it again when it
// changes, so a drive plugged in by another process (the player simulator)
// shows up at once. Writers take a lock and replace the file atomically.

enum class DriveType { Fixed, Removable };

struct DriveMapping {
  char letter = 'C';  // upper case
  std::string folder;  // absolute posix path, no trailing "/"
  DriveType type = DriveType::Fixed;
};

// The drives of the table, by letter; C: is always there (its default folder
// when the table does not name one).
std::vector<DriveMapping> listDrives(const std::string& root);
// Adds or replaces the mapping of `letter`. The folder must be an absolute
// path (kErrInvalidParameter otherwise); it need not exist yet.
SysError addDrive(const std::string& root, char letter, const std::string& folder, DriveType type);
// Removes the mapping of `letter`; kErrFileNotFound when it is not listed.
SysError removeDrive(const std::string& root, char letter);

}  // namespace kelva::platform::posix
