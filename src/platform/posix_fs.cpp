// The POSIX file system: pread/pwrite/pwritev/fsync, flock for the open locks, and large
// runs written past the system's cache (O_DIRECT) where the file system takes them.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace vorn::platform {
namespace {

// A gathered write due at the next sync, of at least kDirectMin bytes, at an offset and of
// a length that are multiples of kDirectAlign, goes past the system's cache: a commit's
// pages are in the buffer pool already (its log is read only by recovery), the sync writes
// them to the device next anyway, and copying megabytes of them into fresh cache pages on
// every commit costs more than writing them to the device at once (docs/durability.md,
// "Writes past the system's cache"). A write due later stays in the cache, where the system can delay it and
// gather it with others. O_DIRECT wants the memory aligned too: pieces that all are (the
// buffer pool's frames) are written as they are, others are copied into a buffer of at
// most kBounceMax bytes kept for the purpose. 4096 bytes is the
// largest logical block of the devices this runs on; a device that wants more refuses the
// write (EINVAL), and the file goes back to writing through the cache.
constexpr size_t kDirectAlign = 4096;
constexpr size_t kDirectMin = 256 * 1024;
constexpr size_t kBounceMax = 8 * 1024 * 1024;

struct FreeAligned {
  void operator()(uint8_t* p) const { std::free(p); }
};

class PosixFile : public File {
 public:
  // The fd holds the open's flock; closing the fd releases it. directFd, when not -1, is a
  // second descriptor of the same file, opened with O_DIRECT (it holds no lock).
  PosixFile(int fd, int directFd, bool readOnly) : fd_(fd), directFd_(directFd), readOnly_(readOnly) {}
  ~PosixFile() override {
    if (directFd_ >= 0) ::close(directFd_);
    if (fd_ >= 0) ::close(fd_);
  }

  std::pair<uint64_t, Error> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, Error::FromErrno(errno)};
    return {static_cast<uint64_t>(st.st_size), Error()};
  }

  Error ReadAt(uint64_t off, MutBytes buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      if (n == 0) return ErrEOF;
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteAt(uint64_t off, ConstBytes data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteVAt(uint64_t off, std::span<const ConstBytes> pieces, SyncDue due) override {
    size_t total = 0;
    for (ConstBytes p : pieces) total += p.size();
    if (due == SyncDue::Next && total >= kDirectMin && off % kDirectAlign == 0 && total % kDirectAlign == 0) {
      std::lock_guard<std::mutex> lock(directMu_);
      if (directFd_ >= 0 && directAligned(pieces)) return writeDirectFrom(off, pieces);
      if (directFd_ >= 0 && haveBounce(total)) return writeDirect(off, pieces, total);
    }
    return writeGathered(off, pieces);
  }

  // fdatasync makes the data and whatever metadata reading it back needs (the size)
  // durable, and skips the timestamps fsync would also write.
  Error Sync() override {
#if defined(__linux__)
    if (::fdatasync(fd_) != 0) return Error::FromErrno(errno);
#else
    if (::fsync(fd_) != 0) return Error::FromErrno(errno);
#endif
    return Error();
  }

  Error Truncate(uint64_t size) override {
    // ftruncate says EINVAL for a descriptor not open for writing; a write says EBADF.
    if (readOnly_) return Error::FromErrno(EBADF);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Error Close() override {
    if (fd_ < 0) return Error::FromErrno(EINVAL);
    dropDirect();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::FromErrno(errno);
    return Error();
  }

 private:
  // Gathers the pieces into pwritev calls of at most IOV_MAX pieces each; a short
  // write resumes where it stopped.
  Error writeGathered(uint64_t off, std::span<const ConstBytes> pieces) {
    return writeBatches(fd_, off, pieces).err;
  }

  // The pwritev loop of writeGathered, through descriptor fd: the rest of a short write is
  // written piece by piece through the cache (WriteAt). A call refused with EINVAL ends the
  // loop there (refused set): `done` pieces were written, from off on.
  struct Batches {
    size_t done = 0;
    bool refused = false;
    Error err;
  };
  Batches writeBatches(int fd, uint64_t off, std::span<const ConstBytes> pieces) {
    std::vector<iovec> iov;
    size_t i = 0;
    while (i < pieces.size()) {
      const size_t end = std::min(pieces.size(), i + static_cast<size_t>(IOV_MAX));
      iov.clear();
      size_t total = 0;
      for (size_t k = i; k < end; k++) {
        iov.push_back({const_cast<uint8_t*>(pieces[k].data()), pieces[k].size()});
        total += pieces[k].size();
      }
      ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {i, errno == EINVAL, Error::FromErrno(errno)};  // (a braced list runs in order)
      }
      if (static_cast<size_t>(n) < total) {
        // Finish this batch piece by piece from the first byte not written.
        size_t skip = static_cast<size_t>(n);
        uint64_t at = off;
        for (size_t k = i; k < end; k++) {
          const size_t len = pieces[k].size();
          if (skip >= len) {
            skip -= len;
          } else {
            if (Error err = WriteAt(at + skip, pieces[k].subspan(skip))) return {k, false, err};
            skip = 0;
          }
          at += len;
        }
      }
      off += total;
      i = end;
    }
    return {i, false, Error()};
  }

  // True when every piece starts on a kDirectAlign boundary in memory and is a multiple of
  // it long, so that O_DIRECT can take the pieces as they are.
  static bool directAligned(std::span<const ConstBytes> pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](ConstBytes p) {
      return reinterpret_cast<uintptr_t>(p.data()) % kDirectAlign == 0 && p.size() % kDirectAlign == 0;
    });
  }

  // Writes aligned pieces through directFd_ as they are, as writeGathered does (the rest of
  // a short write through the cache). A refusal stops direct writes for this file, and what
  // was not written goes through the cache.
  Error writeDirectFrom(uint64_t off, std::span<const ConstBytes> pieces) {
    const Batches b = writeBatches(directFd_, off, pieces);
    if (!b.refused) return b.err;
    dropDirect();
    for (size_t k = 0; k < b.done; k++) off += pieces[k].size();
    return writeGathered(off, pieces.subspan(b.done));
  }

  // Makes the bounce buffer hold min(total, kBounceMax) bytes; false when that memory
  // cannot be had (the write then goes through the cache).
  bool haveBounce(size_t total) {
    const size_t want = std::min(total, kBounceMax);
    if (bounceSize_ >= want) return true;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, want));
    if (p == nullptr) return false;
    bounce_.reset(p);
    bounceSize_ = want;
    return true;
  }

  // Copies the pieces into the bounce buffer a buffer's worth at a time and writes each
  // through directFd_. Whatever the direct descriptor does not take (a refusal, or a
  // short write that leaves an unaligned rest) is written through the cache, from the
  // same buffer; a refusal also stops direct writes for this file.
  Error writeDirect(uint64_t off, std::span<const ConstBytes> pieces, size_t total) {
    size_t piece = 0, inPiece = 0;
    for (size_t chunkAt = 0; chunkAt < total;) {
      const size_t len = std::min(total - chunkAt, bounceSize_);
      for (size_t filled = 0; filled < len;) {
        const size_t take = std::min(len - filled, pieces[piece].size() - inPiece);
        std::memcpy(bounce_.get() + filled, pieces[piece].data() + inPiece, take);
        filled += take;
        inPiece += take;
        if (inPiece == pieces[piece].size()) {
          piece++;
          inPiece = 0;
        }
      }
      const uint64_t at = off + chunkAt;
      size_t done = 0;
      while (directFd_ >= 0 && done < len && done % kDirectAlign == 0) {
        ssize_t n = ::pwrite(directFd_, bounce_.get() + done, len - done, static_cast<off_t>(at + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EINVAL) return Error::FromErrno(errno);
          dropDirect();
          break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
      }
      if (done < len) {
        if (Error err = WriteAt(at + done, ConstBytes(bounce_.get() + done, len - done))) return err;
      }
      chunkAt += len;
    }
    return Error();
  }

  // Nothing is buffered behind a direct descriptor, so closing it has nothing to report.
  void dropDirect() {
    if (directFd_ >= 0) ::close(directFd_);
    directFd_ = -1;
  }

  int fd_;
  int directFd_;
  bool readOnly_;
  std::mutex directMu_;  // the bounce buffer is one writer's at a time
  std::unique_ptr<uint8_t, FreeAligned> bounce_;
  size_t bounceSize_ = 0;
};

// A descriptor the engine keeps is never 0, 1 or 2: a program that closed one of its
// standard streams and writes to it later would write into the database. Such a descriptor
// is moved above them, and /dev/null, read-only (a write to it fails), takes its place, so
// that the stream stays closed in effect. -1 (errno set) when no descriptor is left.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int dupErr = errno;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 leaves the stand-in without close-on-exec, as a standard stream is.
  if (null < 0 || ::dup2(null, fd) != fd) ::close(fd);
  if (null >= 0) ::close(null);
  if (high < 0) errno = dupErr;
  return high;
}

// Opens path without creating it, or (read-write only) creates it; *created tells which.
// O_EXCL makes "created" exact when two openers race to create the same file.
int openFile(const std::string& path, OpenMode mode, bool* created) {
  *created = false;
  if (mode == OpenMode::ReadOnly) return aboveStandard(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (;;) {
    int fd = aboveStandard(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = aboveStandard(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return fd;
    // Someone else created it in between: open theirs.
  }
}

// A second descriptor of the file fd has open, for writes past the system's cache; -1
// when the file system takes none (tmpfs, say) or path no longer names fd's file (it was
// replaced since fd was opened: writing through the new one would write another file).
int openDirect(const std::string& path, int fd) {
#if defined(O_DIRECT)
  int dfd;
  do {
    dfd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  dfd = aboveStandard(dfd);
  if (dfd < 0) return -1;
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::fstat(dfd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    ::close(dfd);
    return -1;
  }
  return dfd;
#else
  (void)path;
  (void)fd;
  return -1;
#endif
}

class PosixFS : public FileSystem {
 public:
  std::pair<std::unique_ptr<File>, Error> Open(const std::string& path, OpenMode mode, bool* created) override {
    bool made = false;
    int fd = openFile(path, mode, &made);
    if (created != nullptr) *created = made;
    if (fd < 0) return {nullptr, Error::FromErrno(errno)};
    // flock, not fcntl: its lock belongs to the open file description, so two opens in
    // one process conflict as two processes do, and closing another descriptor of the
    // same file elsewhere in the process does not drop it.
    const int op = (mode == OpenMode::ReadOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int rc;
    do {
      rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return {nullptr, e == EWOULDBLOCK ? ErrLocked : Error::FromErrno(e)};
    }
    const int directFd = mode == OpenMode::ReadWrite ? openDirect(path, fd) : -1;
    return {std::make_unique<PosixFile>(fd, directFd, mode == OpenMode::ReadOnly), Error()};
  }

  Error SyncDir(const std::string& path) override {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::FromErrno(errno);
    Error err;
    if (::fsync(fd) != 0) err = Error::FromErrno(errno);
    if (::close(fd) != 0 && !err) err = Error::FromErrno(errno);
    return err;
  }

  Error RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::FromErrno(ec.value());
    return Error();
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  static PosixFS fs;
  return fs;
}

}  // namespace vorn::platform
