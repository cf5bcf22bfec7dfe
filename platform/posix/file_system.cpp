// Files, folders and drives on posix.
//
// Windows semantics this file reproduces on purpose (docs/platform.md):
// - Sharing: every open takes an flock, shared for ordinary opens and
//   exclusive for FileOptions::exclusive, without waiting; a conflict is
//   kErrSharingViolation, both ways round, like a share mode of 0.
// - Read-only: a file without any write permission bit is read-only. It can
//   be neither opened for writing, replaced nor deleted (checked here, since a
//   process running as root would not be stopped by the mode bits).
//   Folders carry no read-only bit: on Windows it does not protect a folder's
//   contents, and write bits taken off a folder would.
// - Hidden and system: kept in the extended attribute "user.kelva.attributes";
//   a name starting with "." is always hidden. Where the file system has no
//   extended attributes, setting them succeeds and changes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/device_table.h"
#include "platform/posix/posix_internal.h"
#include "platform/text_case.h"

namespace kelva::platform::posix {

namespace {

constexpr const char* kAttrXattr = "user.kelva.attributes";
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool isReadOnlyFile(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & kWriteBits) == 0; }

std::uint32_t storedAttributes(const std::string& path) {
  char buf[16];
  const ssize_t n = ::getxattr(path.c_str(), kAttrXattr, buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return static_cast<std::uint32_t>(std::strtoul(buf, nullptr, 10)) & (kAttrHidden | kAttrSystem);
}

SysError storeAttributes(const std::string& path, std::uint32_t bits) {
  bits &= kAttrHidden | kAttrSystem;
  if (bits == 0) {
    if (::removexattr(path.c_str(), kAttrXattr) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return sysErrorFromErrno(errno);
    }
    return kOk;
  }
  const std::string text = std::to_string(bits);
  if (::setxattr(path.c_str(), kAttrXattr, text.data(), text.size(), 0) != 0 && errno != ENOTSUP) {
    return sysErrorFromErrno(errno);
  }
  return kOk;
}

std::string baseName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

SysError lockFile(int fd, bool exclusive) {
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? kErrSharingViolation : sysErrorFromErrno(errno);
  }
  return kOk;
}

// Holds an exclusive share lock on a file about to be deleted or renamed, so
// that no one has it open meanwhile (an open file cannot be deleted or moved
// on Windows either). Files this process cannot read are not checked.
class DeleteLock {
 public:
  explicit DeleteLock(const std::string& path) {
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd_.valid()) error_ = lockFile(fd_.get(), true);
  }
  SysError error() const { return error_; }

 private:
  UniqueFd fd_;
  SysError error_ = kOk;
};

class PosixFile : public File {
 public:
  PosixFile(UniqueFd fd, bool writeThrough) : fd_(std::move(fd)), writeThrough_(writeThrough) {}
  ~PosixFile() override { close(); }

  SysError read(void* buffer, std::size_t size, std::size_t* got) override {
    if (!fd_.valid()) return kErrInvalidHandle;
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_.get(), p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (got != nullptr) *got = done;
        return errno == EIO ? kErrReadFault : sysErrorFromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (got != nullptr) *got = done;
    return kOk;
  }

  SysError write(const void* data, std::size_t size, std::size_t* written) override {
    if (!fd_.valid()) return kErrInvalidHandle;
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    SysError e = kOk;
    while (done < size) {
      const ssize_t n = ::write(fd_.get(), p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        e = errno == EIO ? kErrWriteFault : sysErrorFromErrno(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return e;
  }

  SysError seek(std::int64_t offset, SeekFrom from, std::uint64_t* position) override {
    if (!fd_.valid()) return kErrInvalidHandle;
    const int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    if (at < 0) return sysErrorFromErrno(errno);
    if (position != nullptr) *position = static_cast<std::uint64_t>(at);
    return kOk;
  }

  SysError size(std::uint64_t* bytes) override {
    if (!fd_.valid()) return kErrInvalidHandle;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return sysErrorFromErrno(errno);
    *bytes = static_cast<std::uint64_t>(st.st_size);
    return kOk;
  }

  SysError flush() override {
    if (!fd_.valid()) return kErrInvalidHandle;
    // Writes go straight to the kernel; only write-through files go to the disk.
    if (writeThrough_ && ::fsync(fd_.get()) != 0) return errno == EIO ? kErrWriteFault : sysErrorFromErrno(errno);
    return kOk;
  }

  SysError close() override {
    if (!fd_.valid()) return kOk;
    const int err = fd_.reset();
    return err == 0 ? kOk : (err == EIO ? kErrWriteFault : sysErrorFromErrno(err));
  }

 private:
  UniqueFd fd_;
  const bool writeThrough_;
};

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(DriveTable& drives) : drives_(drives) {}

  SysError open(std::string_view path, FileAccess access, FileDisposition disposition, FileOptions options,
                std::unique_ptr<File>* out) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    const bool writing = access != FileAccess::Read;
    int flags = O_CLOEXEC | (access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR);
    switch (disposition) {
      case FileDisposition::OpenExisting: break;
      case FileDisposition::CreateAlways:
      case FileDisposition::OpenAlways: flags |= O_CREAT; break;
      case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    if (options.writeThrough) flags |= O_DSYNC;

    struct stat before;
    const bool existed = ::stat(p.c_str(), &before) == 0;
    if (existed) {
      if (S_ISDIR(before.st_mode)) {
        return disposition == FileDisposition::CreateNew ? kErrFileExists : kErrAccessDenied;
      }
      const bool replacing = disposition == FileDisposition::CreateAlways;
      if ((writing || replacing) && disposition != FileDisposition::CreateNew && isReadOnlyFile(before)) {
        return kErrAccessDenied;
      }
    }
    // CreateAlways opens without O_TRUNC and truncates once the sharing lock
    // is held, so a refused open leaves the file as it was.
    // A new file named like a Windows program is made runnable, as Windows
    // runs any ".exe" (the updater stores tools it fetched this way).
    UniqueFd fd(::open(p.c_str(), flags, endsWithNoCase(p, ".exe") ? 0777 : 0666));
    if (!fd.valid()) {
      if (errno == EEXIST) return kErrFileExists;
      return sysErrorForPath(errno, p);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return kErrAccessDenied;
    if (SysError e = lockFile(fd.get(), options.exclusive)) return e;
    if (disposition == FileDisposition::CreateAlways && st.st_size != 0) {
      const int rc = writing ? ::ftruncate(fd.get(), 0) : ::truncate(p.c_str(), 0);
      if (rc != 0) return sysErrorFromErrno(errno);
    }
    *out = std::make_unique<PosixFile>(std::move(fd), options.writeThrough);
    return kOk;
  }

  SysError getInfo(std::string_view path, FileInfo* out) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return sysErrorForPath(errno, p);
    FileInfo info;
    info.attributes = storedAttributes(p);
    info.lastWriteUnix = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      info.attributes |= kAttrDirectory;
    } else {
      info.size = static_cast<std::uint64_t>(st.st_size);
      if (isReadOnlyFile(st)) info.attributes |= kAttrReadOnly;
    }
    const std::string name = baseName(p);
    if (name.size() > 1 && name[0] == '.' && name != "..") info.attributes |= kAttrHidden;
    *out = info;
    return kOk;
  }

  SysError setAttributes(std::string_view path, std::uint32_t attributes) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return sysErrorForPath(errno, p);
    if (!S_ISDIR(st.st_mode)) {
      mode_t mode = st.st_mode & 07777;
      mode = (attributes & kAttrReadOnly) != 0 ? (mode & ~kWriteBits) : (mode | S_IWUSR);
      if (mode != (st.st_mode & 07777) && ::chmod(p.c_str(), mode) != 0) return sysErrorFromErrno(errno);
    }
    return storeAttributes(p, attributes);
  }

  SysError createDirectory(std::string_view path) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    if (::mkdir(p.c_str(), 0777) == 0) return kOk;
    if (errno == EEXIST) return kErrAlreadyExists;
    if (errno == ENOENT) return kErrPathNotFound;
    return sysErrorFromErrno(errno);
  }

  SysError removeDirectory(std::string_view path) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    if (::rmdir(p.c_str()) == 0) return kOk;
    const int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return kErrDirectory;
    if (err == ENOTEMPTY || err == EEXIST) return kErrDirNotEmpty;
    return sysErrorForPath(err, p);
  }

  SysError deleteFile(std::string_view path) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return sysErrorForPath(errno, p);
    if (S_ISDIR(st.st_mode)) return kErrAccessDenied;
    if (S_ISREG(st.st_mode) && isReadOnlyFile(st)) return kErrAccessDenied;
    std::unique_ptr<DeleteLock> inUse;
    if (S_ISREG(st.st_mode)) {
      inUse = std::make_unique<DeleteLock>(p);
      if (inUse->error() != kOk) return inUse->error();
    }
    if (::unlink(p.c_str()) != 0) return sysErrorForPath(errno, p);
    return kOk;
  }

  SysError moveFile(std::string_view from, std::string_view to, bool replaceExisting) override {
    std::string src, dst;
    if (SysError e = mapPath(from, &src)) return e;
    if (SysError e = mapPath(to, &dst)) return e;
    struct stat s;
    if (::lstat(src.c_str(), &s) != 0) return sysErrorForPath(errno, src);
    struct stat d;
    const bool targetExists = ::lstat(dst.c_str(), &d) == 0;
    if (targetExists && !(d.st_dev == s.st_dev && d.st_ino == s.st_ino)) {
      if (!replaceExisting) return kErrAlreadyExists;
      if (S_ISDIR(d.st_mode) || isReadOnlyFile(d)) return kErrAccessDenied;
    }
    std::unique_ptr<DeleteLock> sourceInUse, targetInUse;
    if (S_ISREG(s.st_mode)) {
      sourceInUse = std::make_unique<DeleteLock>(src);
      if (sourceInUse->error() != kOk) return sourceInUse->error();
    }
    if (targetExists && S_ISREG(d.st_mode) && !(d.st_dev == s.st_dev && d.st_ino == s.st_ino)) {
      targetInUse = std::make_unique<DeleteLock>(dst);
      if (targetInUse->error() != kOk) return targetInUse->error();
    }
    int rc;
    if (!replaceExisting) {
      rc = ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(src.c_str(), dst.c_str());  // no support here
    } else {
      rc = ::rename(src.c_str(), dst.c_str());
    }
    if (rc == 0) {
      // The rename is on the disk when the call returns, as MoveFileEx with
      // write-through does it: the folder's entry is synced too.
      UniqueFd folder(::open(parentOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.valid()) ::fsync(folder.get());
      return kOk;
    }
    const int err = errno;
    if (err == EEXIST) return kErrAlreadyExists;
    if (err == EXDEV && S_ISREG(s.st_mode)) {
      // Another file system: copy and delete, as MoveFile does across volumes.
      sourceInUse.reset();  // the copy takes its own share of the source
      targetInUse.reset();
      if (SysError e = copyNative(src, dst, !replaceExisting, nullptr)) return e;
      if (::unlink(src.c_str()) != 0) return sysErrorFromErrno(errno);
      return kOk;
    }
    if (err == ENOENT) {
      struct stat st;
      if (::stat(parentOf(dst).c_str(), &st) != 0) return kErrPathNotFound;
    }
    return sysErrorForPath(err, src);
  }

  SysError copyFile(std::string_view from, std::string_view to, bool failIfExists,
                    const CopyProgress& progress) override {
    std::string src, dst;
    if (SysError e = mapPath(from, &src)) return e;
    if (SysError e = mapPath(to, &dst)) return e;
    return copyNative(src, dst, failIfExists, &progress);
  }

  SysError listDirectory(std::string_view path, std::vector<DirEntry>* out) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    UniqueFd dfd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.valid()) {
      const int err = errno;
      return (err == ENOENT || err == ENOTDIR) ? kErrPathNotFound : sysErrorFromErrno(err);
    }
    DIR* dir = ::fdopendir(dfd.get());
    if (dir == nullptr) return sysErrorFromErrno(errno);
    const int fd = dfd.release();  // owned by dir now
    std::vector<DirEntry> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, 0) != 0 && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // vanished meanwhile
      }
      DirEntry entry;
      entry.name = name;
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.size = entry.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    *out = std::move(entries);
    return kOk;
  }

  SysError diskSpace(std::string_view path, DiskSpace* out) override {
    std::string p;
    if (SysError e = mapPath(path, &p)) return e;
    struct statvfs vs;
    if (::statvfs(p.c_str(), &vs) != 0) return errno == ENOENT ? kErrPathNotFound : sysErrorForPath(errno, p);
    const std::uint64_t unit = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize;
    DiskSpace space;
    space.freeBytesAvailable = static_cast<std::uint64_t>(vs.f_bavail) * unit;
    space.totalBytes = static_cast<std::uint64_t>(vs.f_blocks) * unit;
    space.totalFreeBytes = static_cast<std::uint64_t>(vs.f_bfree) * unit;
    // A simulated player's drive reports the capacity it was plugged in with.
    applyVolumeSize(drives_.root(), path, &space);
    *out = space;
    return kOk;
  }

  std::string nativePath(std::string_view path) override {
    std::string p;
    if (drives_.map(path, &p) != kOk) {
      p.assign(path);
      std::replace(p.begin(), p.end(), '\\', '/');
    }
    return p;
  }

 private:
  SysError mapPath(std::string_view path, std::string* out) {
    if (path.empty()) return kErrPathNotFound;
    return drives_.map(path, out);
  }

  SysError copyNative(const std::string& src, const std::string& dst, bool failIfExists,
                      const CopyProgress* progress) {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return sysErrorForPath(errno, src);
    struct stat s;
    if (::fstat(in.get(), &s) != 0) return sysErrorFromErrno(errno);
    if (S_ISDIR(s.st_mode)) return kErrAccessDenied;
    if (SysError e = lockFile(in.get(), false)) return e;
    struct stat d;
    if (::stat(dst.c_str(), &d) == 0) {
      if (failIfExists) return kErrFileExists;
      if (d.st_dev == s.st_dev && d.st_ino == s.st_ino) return kErrSharingViolation;  // onto itself
      if (S_ISDIR(d.st_mode) || isReadOnlyFile(d)) return kErrAccessDenied;
    }
    UniqueFd outFd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0600));
    if (!outFd.valid()) {
      if (errno == EEXIST) return kErrFileExists;
      return sysErrorForPath(errno, dst);
    }
    if (SysError e = lockFile(outFd.get(), true)) return e;
    auto fail = [&](SysError e) {
      outFd.reset();
      ::unlink(dst.c_str());
      return e;
    };
    if (::ftruncate(outFd.get(), 0) != 0) return fail(sysErrorFromErrno(errno));
    const std::uint64_t total = static_cast<std::uint64_t>(s.st_size);
    std::uint64_t done = 0;
    if (progress != nullptr && *progress && !(*progress)(0, total)) return fail(kErrRequestAborted);
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno == EIO ? kErrReadFault : sysErrorFromErrno(errno));
      }
      if (n == 0) break;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(outFd.get(), buffer.data() + off, static_cast<std::size_t>(n) - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno == EIO ? kErrWriteFault : sysErrorFromErrno(errno));
        }
        off += static_cast<std::size_t>(w);
      }
      done += static_cast<std::uint64_t>(n);
      if (progress != nullptr && *progress && !(*progress)(done, total)) return fail(kErrRequestAborted);
    }
    // The copy carries the source's attributes, read-only included.
    if (::fchmod(outFd.get(), s.st_mode & 07777) != 0) return fail(sysErrorFromErrno(errno));
    const int err = outFd.reset();
    if (err != 0) return fail(err == EIO ? kErrWriteFault : sysErrorFromErrno(err));
    storeAttributes(dst, storedAttributes(src));
    return kOk;
  }

  DriveTable& drives_;
};

}  // namespace

std::unique_ptr<FileSystem> makeFileSystem(DriveTable& drives) { return std::make_unique<PosixFileSystem>(drives); }

}  // namespace kelva::platform::posix
