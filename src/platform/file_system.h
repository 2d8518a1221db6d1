// The operating system's files behind a narrow interface, so that tests can put an
// in-memory, fault-injecting file system in its place.
//
// Offsets and sizes are in bytes. Every operation returns its error last; platform
// errors carry errno unchanged. A read that runs past the end of the file fails with
// ErrEOF and leaves the buffer's content unspecified.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vorn/errors.h"

namespace vorn::platform {

using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// A read that reached the end of the file before filling its buffer.
inline const Error ErrEOF = Error::Named("unexpected end of file", ErrorKind::IO);

// When a write is to be made durable, as its caller knows it: by a Sync that may come much
// later (Later: the system's cache may keep the data until then), or by the Sync that the
// caller makes next, at once (Next: keeping the data in the cache gains nothing).
enum class SyncDue { Later, Next };

class File {
 public:
  // Destroying a File releases it without a report: it cannot fail, and it makes nothing
  // durable. Close is the way to learn whether releasing it failed.
  virtual ~File() = default;

  // Current size of the file in bytes.
  virtual std::pair<uint64_t, Error> Size() = 0;
  // Fills buf from offset off; ErrEOF when the file ends before buf is full.
  virtual Error ReadAt(uint64_t off, MutBytes buf) = 0;
  // Writes data at offset off, extending the file when needed.
  virtual Error WriteAt(uint64_t off, ConstBytes data) = 0;
  // Writes the pieces back to back starting at off, as one sequential run. The default
  // writes them one by one; implementations may gather them into fewer calls, and write a
  // large run due at the next sync past the operating system's cache (the POSIX one does,
  // docs/durability.md).
  virtual Error WriteVAt(uint64_t off, std::span<const ConstBytes> pieces, SyncDue due);
  // Makes everything written so far durable.
  virtual Error Sync() = 0;
  // Cuts or extends the file to size bytes (not durable before the next Sync).
  virtual Error Truncate(uint64_t size) = 0;
  // Releases the file; later calls fail. Closing twice fails with EINVAL.
  virtual Error Close() = 0;
};

enum class OpenMode {
  // Reading and writing; a missing file is created (permissions 0644). Takes the file's
  // lock exclusively.
  ReadWrite,
  // Reading only; a missing file is an error (ENOENT), and writes fail (EBADF). Takes the
  // file's lock shared.
  ReadOnly,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens path in the given mode and locks it without waiting: an open that conflicts
  // with a File still open on the same path (exclusive against any other, shared against
  // an exclusive one; in this process, through another open, or in another process)
  // fails at once with ErrLocked. The lock lives as long as the returned File: Close or
  // destruction releases it.
  //
  // When created is not null it is set to whether this call created the file. A created
  // file's directory entry is not durable until SyncDir(path) returns: a crash before
  // that may lose the file, whatever was synced into it.
  virtual std::pair<std::unique_ptr<File>, Error> Open(const std::string& path, OpenMode mode = OpenMode::ReadWrite,
                                                       bool* created = nullptr) = 0;
  // Makes path's entry in its directory durable (a file just created, say): the
  // directory holding path is synced.
  virtual Error SyncDir(const std::string& path) = 0;
  // Removes path and everything under it; a missing path is not an error.
  virtual Error RemoveAll(const std::string& path) = 0;
};

// The POSIX file system (pread/pwrite/pwritev/fsync). Lives for the whole process.
FileSystem& DefaultFileSystem();

}  // namespace vorn::platform
