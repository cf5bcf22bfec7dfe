/*
 * Sends one local file to an MTP device as a new object, and deletes objects by name, all through
 * the device's operation table. SendFileMTP reads the whole file into memory first, then announces
 * the object with SendObjectInfo, sends the bytes with BeginSendObject and WriteDataChunk, and
 * closes with EndTransfer. Any failure after the announcement removes the partial object through
 * removePartialObject. Deletion and cleanup find objects through deleteByName, which lists handles
 * with MtpListAllObjectHandles and reads each object's information. Failures are reported only as
 * ctx.trace lines and a 0 result.
 */
#include "mtp/mtp_send.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "platform/utf8.h"

namespace kelva::mtp {

namespace {

// Function name put into every trace line of the send.
constexpr char kSendFn[] = "SendFileMTP";

// Produces "unit--fn: body". vsnprintf cuts the body at 1023 characters, and nothing is formatted
// at all when no trace callback is set.
void traceLine(const MtpSendContext& ctx, const char* fn, const char* format, ...) {
  if (!ctx.trace) return;
  char body[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  ctx.trace(ctx.unit + "--" + fn + ": " + body);
}

// Without a caller-supplied text, an error 5 is shown as "error 5".
std::string errorText(const MtpSendContext& ctx, platform::SysError e) {
  if (ctx.errorText) return ctx.errorText(e);
  return "error " + std::to_string(e);
}

// Only ASCII letters change case; every other code unit, accented letters included, passes through
// unchanged, so such letters must match exactly.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool sameNameNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

int MtpListAllObjectHandles(MtpDevice* d, std::vector<std::uint32_t>* handles) {
  std::uint16_t code = 0;
  // Tries all storages in one call. Only result 23 with the Invalid StorageID code leads to the
  // storage-by-storage walk; any other result, success included, is returned as it is.
  int r = d->GetObjectHandles(d, kMtpStorageAll, 0, 0, handles, &code);
  if (r != kMtpResponseNotOk || code != kMtpResponseInvalidStorageId) return r;
  std::vector<std::uint32_t> storages;
  r = d->GetStorageIDs(d, &storages, &code);
  if (r != kMtpOk) return r;
  // Cleared because the first call may have left handles in it. A failure midway returns that
  // failure with only the storages done so far in the list.
  handles->clear();
  for (std::uint32_t id : storages) {
    std::vector<std::uint32_t> some;
    r = d->GetObjectHandles(d, id, 0, 0, &some, &code);
    if (r != kMtpOk) return r;
    handles->insert(handles->end(), some.begin(), some.end());
  }
  return kMtpOk;
}

namespace {

// Deletes objects named `name` (case ignored): the first one, or with `all`
// every one. Stops at the first object whose information cannot be read.
// The number deleted.
int deleteByName(MtpDevice* d, const std::u16string& name, bool all) {
  std::vector<std::uint32_t> handles;
  // A device whose handles cannot be listed counts as nothing deleted.
  if (MtpListAllObjectHandles(d, &handles) != kMtpOk) return 0;
  int deleted = 0;
  for (std::uint32_t h : handles) {
    MtpObjectInfo info;
    std::uint16_t code = 0;
    // One unreadable object ends the whole search, so matches after it are neither checked nor
    // deleted.
    if (d->GetObjectInfo(d, h, &info, &code) != kMtpOk) break;
    if (!sameNameNoCase(MtpObjectInfo_GetFileName(info), name)) continue;
    if (d->DeleteObject(d, h, 0, &code) == kMtpOk) ++deleted;
    // Without `all`, the search stops at the first matching name even when its delete failed.
    if (!all) break;
  }
  return deleted;
}

// Removes what a failed send left on the device. The handle from
// SendObjectInfo is used only when the device still shows our object under
// it (some responders renumber a new object once its data arrives, and the
// old number may then name another object); otherwise the object is found by
// name.
void removePartialObject(MtpDevice* d, std::uint32_t handle, const std::u16string& name) {
  MtpObjectInfo info;
  std::uint16_t code = 0;
  // Handle 0 skips straight to the name search. The handle is deleted only when it still reads
  // back with our name, so a renumbered handle that now names another object is left alone.
  if (handle != 0 && d->GetObjectInfo(d, handle, &info, &code) == kMtpOk &&
      sameNameNoCase(MtpObjectInfo_GetFileName(info), name) && d->DeleteObject(d, handle, 0, &code) == kMtpOk) {
    return;
  }
  // With `all` set, every object carrying this name is deleted, not only the one this send
  // created.
  deleteByName(d, name, true);
}

}  // namespace

std::u16string MtpObjectNameForPath(const std::string& localPath) {
  std::size_t slash = localPath.find_last_of("\\/");
  // Example: "C:\Music\Song.MP3" gives "song.mp3". A path ending in a separator gives an empty
  // name.
  std::u16string name = platform::utf8::toUtf16(slash == std::string::npos ? localPath : localPath.substr(slash + 1));
  for (char16_t& c : name) c = lower(c);
  return name;
}

std::u16string MtpDateTime(std::int64_t unixSeconds) {
  // C++ division truncates toward zero, so negative times are corrected to a floor. Example: -1
  // gives days 0 and secs -1, which become day -1 and 86399 seconds, i.e. 1969-12-31 23:59:59.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // Days are counted from a March 1 base and split into 400-year eras of 146097 days. Within an
  // era the year starts in March, so the leap day falls at its end, and months 11 and 12 of that
  // reckoning belong to the next calendar year.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  // Trace for 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 1970,
  // giving "19700101T000000.00".
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.00", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return platform::utf8::toUtf16(text);
}

int SendFileMTP(MtpSendContext& ctx, const std::string& localPath) {
  MtpDevice* d = ctx.device;
  // A missing device or file system fails with no trace line.
  if (d == nullptr || ctx.fs == nullptr) return 0;

  // The whole file, its size and its last-write time.
  std::unique_ptr<platform::File> file;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  platform::SysError e =
      ctx.fs->open(localPath, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &file);
  if (e == platform::kOk) e = file->size(&size);
  // A context without a lastWriteTime callback fails the same way as an unreadable time, reported
  // as file-not-found.
  if (e == platform::kOk && (!ctx.lastWriteTime || !ctx.lastWriteTime(localPath, &mtime))) {
    e = platform::kErrFileNotFound;
  }
  if (e != platform::kOk) {
    traceLine(ctx, kSendFn, "unable to open file and stat %s: %s\n", localPath.c_str(), errorText(ctx, e).c_str());
    return 0;
  }
  std::vector<std::uint8_t> content;
  // An object's size travels as 32 bits; 0xFFFFFFFF would mean "4 GiB or more".
  bool allocated = size < 0xFFFFFFFFull;
  if (allocated) {
    try {
      // Only an allocation failure is caught; any other exception from resize propagates.
      content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
  }
  if (!allocated) {
    traceLine(ctx, kSendFn, "unable to allocate %lld bytes\n", static_cast<long long>(size));
    return 0;
  }
  std::size_t have = 0;
  while (have < content.size()) {
    std::size_t got = 0;
    // A zero-byte read ends the loop, so a file that shrank since its size was taken is caught by
    // the length check below.
    if (file->read(content.data() + have, content.size() - have, &got) != platform::kOk || got == 0) break;
    have += got;
  }
  // The file is closed before any device traffic, so it is not held open during a slow transfer.
  file.reset();
  if (have != content.size()) {
    traceLine(ctx, kSendFn, "unable to read %lld bytes from %s\n", static_cast<long long>(size), localPath.c_str());
    return 0;
  }

  // The object information.
  std::unique_ptr<MtpObjectInfo> info;
  if (d->NewObjectInfo(d, &info) != kMtpOk || !info) {
    traceLine(ctx, kSendFn, "NewObjectInfo Failed\n");
    return 0;
  }
  const std::u16string name = MtpObjectNameForPath(localPath);
  const std::u16string date = MtpDateTime(mtime);
  MtpObjectInfo_SetStorageId(*info, kMtpStorageAny);
  // size is below 0xFFFFFFFF here, so the cast keeps every bit.
  MtpObjectInfo_SetCompressedSize(*info, static_cast<std::uint32_t>(size));
  MtpObjectInfo_SetFileName(*info, name);
  MtpObjectInfo_SetModificationDate(*info, date);
  MtpObjectInfo_SetCaptureDate(*info, date);
  MtpObjectInfo_SetKeywords(*info, u"");
  MtpObjectInfo_SetFormatCode(*info, kMtpFormatUndefined);
  MtpObjectInfo_SetParentHandle(*info, 0);

  // Announce it: the responder chooses storage and folder; one that refuses
  // to choose gets the first storage's root.
  std::uint32_t storage = 0, parent = 0, handle = 0;
  std::uint16_t code = 0;
  // Storage 0 and parent 0 ask the responder to choose. Only the handle output is used later;
  // storage and parent are read back but ignored.
  int r = d->SendObjectInfo(d, kMtpStorageAny, 0, *info, &storage, &parent, &handle, &code);
  if (r == kMtpResponseNotOk &&
      (code == kMtpResponseInvalidStorageId || code == kMtpResponseInvalidParentObject)) {
    std::vector<std::uint32_t> storages;
    std::uint16_t idsCode = 0;
    // When the storage list cannot be read or is empty, r keeps the first refusal and the send
    // fails below with its code.
    if (d->GetStorageIDs(d, &storages, &idsCode) == kMtpOk && !storages.empty()) {
      MtpObjectInfo_SetStorageId(*info, storages[0]);
      r = d->SendObjectInfo(d, storages[0], kMtpParentRoot, *info, &storage, &parent, &handle, &code);
    }
  }
  if (r != kMtpOk) {
    traceLine(ctx, kSendFn, "SendObjectInfo Failed, Response Code=%d\n", code);
    return 0;
  }
  // Recorded before the data goes, so the caller sees the handle even when the send later fails
  // and the object is removed.
  ctx.lastHandle = handle;

  // The data, in chunks of the preferred transfer size.
  r = d->BeginSendObject(d, static_cast<std::uint32_t>(size));
  if (r != kMtpOk) {
    traceLine(ctx, kSendFn, "BeginSendObject Failed\n");
    removePartialObject(d, handle, name);
    return 0;
  }
  std::uint32_t readSize = 0, chunk = 0;
  // A device that reports no write size, or 0, falls back to kOptimalTransferSize.
  if (d->GetOptimalTransferSize(d, &readSize, &chunk) != kMtpOk || chunk == 0) chunk = kOptimalTransferSize;
  for (std::size_t pos = 0; pos < content.size();) {
    // Example: 10000 bytes with a chunk size of 4096 go as 4096, 4096 and 1808.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, content.size() - pos));
    r = d->WriteDataChunk(d, content.data() + pos, n);
    if (r != kMtpOk) {
      traceLine(ctx, kSendFn, "WriteDataChunk Failed\n");
      // The transfer is cancelled before cleanup, since the device cannot run GetObjectInfo or
      // DeleteObject in the middle of a data phase.
      d->CancelTransfer(d);
      removePartialObject(d, handle, name);
      return 0;
    }
    pos += n;
    if (ctx.progress) ctx.progress(pos, size);
  }
  // Reset so that a stale code from SendObjectInfo cannot pass for success when EndTransfer reads
  // no response.
  code = 0;
  r = d->EndTransfer(d, &code);
  // Result 23 is let through, so a non-OK response is traced with its own code by the check below.
  if (r != kMtpOk && r != kMtpResponseNotOk) {
    traceLine(ctx, kSendFn, "EndTransfer Failed\n");
    removePartialObject(d, handle, name);
    return 0;
  }
  if (code != kMtpResponseOk) {
    traceLine(ctx, kSendFn, "Received error MTP response: 0x%X\n", code);
    removePartialObject(d, handle, name);
    return 0;
  }
  // An empty file never enters the chunk loop, so progress is reported once here as 0 of 0.
  if (size == 0 && ctx.progress) ctx.progress(0, 0);
  return 1;
}

void DeleteFileMTP_WMP10(MtpSendContext& ctx, const std::u16string& fileName) {
  if (ctx.device == nullptr) return;
  deleteByName(ctx.device, fileName, false);
}

}  // namespace kelva::mtp
