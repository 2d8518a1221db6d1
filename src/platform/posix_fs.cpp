// The POSIX file system: pread/pwrite/pwritev/fsync, flock for the open locks.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace vorn::platform {
namespace {

class PosixFile : public File {
 public:
  // The fd holds the open's flock; closing the fd releases it.
  PosixFile(int fd, bool readOnly) : fd_(fd), readOnly_(readOnly) {}
  ~PosixFile() override {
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

  // Gathers the pieces into pwritev calls of at most IOV_MAX pieces each; a short
  // write resumes where it stopped.
  Error WriteVAt(uint64_t off, std::span<const ConstBytes> pieces) override {
    std::vector<iovec> iov;
    size_t i = 0;
    while (i < pieces.size()) {
      size_t end = std::min(pieces.size(), i + static_cast<size_t>(IOV_MAX));
      iov.clear();
      size_t total = 0;
      for (size_t k = i; k < end; k++) {
        iov.push_back({const_cast<uint8_t*>(pieces[k].data()), pieces[k].size()});
        total += pieces[k].size();
      }
      ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      if (static_cast<size_t>(n) < total) {
        // Finish this batch piece by piece from the first byte not written.
        size_t skip = static_cast<size_t>(n);
        uint64_t at = off;
        for (size_t k = i; k < end; k++) {
          size_t len = pieces[k].size();
          if (skip >= len) {
            skip -= len;
          } else {
            if (Error err = WriteAt(at + skip, pieces[k].subspan(skip))) return err;
            skip = 0;
          }
          at += len;
        }
      }
      off += total;
      i = end;
    }
    return Error();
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
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::FromErrno(errno);
    return Error();
  }

 private:
  int fd_;
  bool readOnly_;
};

// Opens path without creating it, or (read-write only) creates it; *created tells which.
// O_EXCL makes "created" exact when two openers race to create the same file.
int openFile(const std::string& path, OpenMode mode, bool* created) {
  *created = false;
  if (mode == OpenMode::ReadOnly) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return fd;
    // Someone else created it in between: open theirs.
  }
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
    return {std::make_unique<PosixFile>(fd, mode == OpenMode::ReadOnly), Error()};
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
