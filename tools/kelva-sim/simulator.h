// The player simulator: plugs a simulated Kelva player into the posix
// backend's state under a root folder, and unplugs it again.
//
// Plugging writes what Windows would show for a real player:
// - mass storage: the device instance path under
//   HKLM\System\CurrentControlSet\Services\Disk\Enum ("Count", "0", "1", ...),
//   the disk and volume device interfaces in the device table (with the
//   volume's name, mount point and capacity), a removable drive letter in the
//   drive table, and the drive's folder holding the chosen version file;
// - MTP: the instance path with the build's USB vendor id under
//   HKLM\System\CurrentControlSet\Services\wpdusb\Enum, and the habits of
//   its simulated MTP responder (mtp/sim/sim_responder.h), by name. With a
//   responder program, the responder itself is started first (`serve`, in
//   the background): it answers at <root>/usb/wpdusb0, where the posix
//   backend opens "\\.\wpdusb0", and mirrors its objects into
//   <root>/players/mtp. Unplugging stops it.
// What was plugged is recorded in <root>/kelva-sim.state, which unplugging
// reads back; one player at a time.
#pragma once

#include <cstdint>
#include <string>

namespace kelva::sim {

// The version file formats, in the order the updater tries them.
enum class VersionFormat : int {
  None = 0,        // no version file at all
  SysConf = 1,     // SYS_CONF.DNC
  Dvn = 2,         // version.dvn in the root
  ConfigTcc = 3,   // CONFIG\CONFIG.TCC
  VersionTxt = 4,  // VERSION.TXT
  DvnInFolder = 5, // version.dvn in a first-level folder
};

struct PlugOptions {
  bool mtp = false;
  char drive = 'E';
  std::string model = "P520";       // product token; "R" at the end makes an R-variant
  std::string version = "1.00.03";  // dotted digits
  std::string region = "E";         // one character; ignored for an R-variant
  std::string serial = "KLV0001234";
  std::uint64_t capacityGb = 8;     // decimal gigabytes; 0: the folder's own file system
  VersionFormat format = VersionFormat::Dvn;
  std::string folder;               // the drive's folder; empty: <root>/players/<letter>
  std::uint32_t productId = 0x7210; // MTP
  std::string usbVendorId;          // MTP; empty: the build setting
  std::string mtpHabits;            // MTP: comma-separated habit names (kSimHabitNames)
  // Instead of a drive letter, name the folder in the SIMULATORPATH setting
  // and mark the instance path as simulated.
  bool simulatorPath = false;
  // MTP: the program that serves the responder (this tool, run as
  // "<program> --root ROOT serve ..."); empty: no responder is started.
  std::string responderProgram;
};

// The text of a version file of `format` for the options (empty for None).
// False with *error set when the version does not fit the format.
bool versionFileText(const PlugOptions& options, std::string* path, std::string* text, std::string* error);

// 0 on success; otherwise *error says why (nothing is left half-plugged).
int plug(const std::string& root, const PlugOptions& options, std::string* error);
// Serves the MTP responder of a player with these options (its device info,
// its storage, its habits) until it is stopped; see responder_service.h.
int serve(const std::string& root, const PlugOptions& options, std::string* error);
// The responder's socket and the folder its objects are mirrored into.
std::string responderSocket(const std::string& root);
std::string responderMirror(const std::string& root);

// 0 on success, also when nothing was plugged (*error then says so).
int unplug(const std::string& root, std::string* error);
// One line per item that is plugged in now.
std::string status(const std::string& root);
// The habit names of the plugged MTP player's responder ("" when none or no
// MTP player is plugged), for whoever serves the simulated responder.
std::string mtpHabits(const std::string& root);

}  // namespace kelva::sim
