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
inline const Error ErrEOF = Error::Named("unexpected end of file");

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
  // writes them one by one; implementations may gather them into fewer calls.
  virtual Error WriteVAt(uint64_t off, std::span<const ConstBytes> pieces);
  // Makes everything written so far durable.
  virtual Error Sync() = 0;
  // Cuts or extends the file to size bytes (not durable before the next Sync).
  virtual Error Truncate(uint64_t size) = 0;
  // Releases the file; later calls fail. Closing twice fails with EINVAL.
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens path for reading and writing, creating it with permissions 0644 when missing.
  virtual std::pair<std::unique_ptr<File>, Error> Open(const std::string& path) = 0;
  // Removes path and everything under it; a missing path is not an error.
  virtual Error RemoveAll(const std::string& path) = 0;
};

// The POSIX file system (pread/pwrite/pwritev/fsync). Lives for the whole process.
FileSystem& DefaultFileSystem();

}  // namespace vorn::platform
