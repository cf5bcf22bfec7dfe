// The catalogue folder: its manifest "catalogue.ini" (format in
// docs/catalogue-server.md), the items it lists and the answers built from
// them (directory answer, content list). Loaded once; read-only afterwards,
// so any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelva::catalogue_server {

enum class ItemKind { Application, Firmware, Manual, Converter, SevenZip, Image, Registration };

struct Item {
  std::string id;
  ItemKind kind = ItemKind::Application;
  std::map<std::string, std::string> fields;  // the manifest's keys, as written
  std::string filePath;      // absolute; empty when the item names no file
  std::string downloadName;  // last part of the download URL
  std::string field(const std::string& key, const std::string& fallback = "") const;
};

struct VkEntry {
  std::string vk;  // padded with "0" to 20 characters, as players send it
  std::string project;
  std::vector<std::string> items;  // content-list order
  std::string useVkStatus = "ok";
  std::string listStatus = "ok";
};

class Catalogue {
 public:
  // False with *error ("catalogue.ini:LINE: why") when the manifest is
  // missing or malformed or names a file that is not there.
  bool load(const std::string& dir, std::string* error);

  const std::string& dir() const { return dir_; }
  bool hasProject(const std::string& id) const;
  // The entry for a VK as sent (padding included or not), or null.
  const VkEntry* findVk(const std::string& project, const std::string& vk) const;
  const Item* item(const std::string& id) const;

  // The bytes a download of the item answers with ("{base}" in pointer and
  // registration files replaced by baseUrl, the updater scrambled).
  bool itemBody(const Item& item, const std::string& baseUrl, std::string* body) const;
  // The whole content-list answer for the entry.
  std::string contentList(const VkEntry& entry, const std::string& baseUrl) const;

 private:
  std::string dir_;
  std::vector<std::string> projects_;
  std::map<std::string, Item> items_;
  std::vector<VkEntry> vks_;
};

// Key/value answer texts: "&key=value" pairs, each value percent-encoded (a
// nested record is encoded once more by its parent).
std::string urlEncode(std::string_view text);
std::string encodeRecord(const std::vector<std::pair<std::string, std::string>>& fields);

// A path part that may name a file: letters, digits, ".", "_", "-", not
// starting with ".".
bool isSafeName(std::string_view name);
// Reads a whole file; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string* out);
// UTF-8 to UTF-16 little-endian without a byte-order mark; false on
// malformed input.
bool utf8ToUtf16le(std::string_view in, std::string* out);

}  // namespace kelva::catalogue_server
