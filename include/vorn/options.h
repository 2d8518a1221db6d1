// How a database is opened. Every field has a default that suits most applications.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

namespace platform {
class FileSystem;
}

inline constexpr uint32_t DefaultBufferPoolCapacity = 131072;
inline constexpr uint32_t DefaultDirtyThreshold = 2000;
inline constexpr std::chrono::milliseconds DefaultAutoCommitDelay{1000};
inline constexpr std::chrono::milliseconds DefaultMaxCommitDelay{1000};
inline constexpr int DefaultBTreeFillFactor = 100;
inline constexpr uint32_t DefaultMaxTransactionPages = 65536;  // 1 GiB of 16 KiB pages

struct Options {
  // Delay of the automatic commit after the last write; zero or less disables it. A delay
  // that reaches past the steady clock's range (nanoseconds::max(), say) ends there: in
  // effect the timer never commits, and Close, Commit or the threshold do.
  std::chrono::nanoseconds autoCommitDelay = DefaultAutoCommitDelay;
  // The automatic commit runs at the latest this long after the first write it would
  // commit, however closely later writes follow each other (each of them otherwise
  // postpones it by autoCommitDelay). Zero or less: no bound.
  std::chrono::nanoseconds maxCommitDelay = DefaultMaxCommitDelay;
  // Open the file for reading only: nothing is ever written to it (no commit, not even by
  // Close), every write returns ErrReadOnly, and the file is locked shared, so that any
  // number of read-only handles can read it together while no read-write one can open it.
  // The file must exist.
  bool readOnly = false;
  // Newly dirtied pages that trigger a commit inside a write; 0 = never.
  uint32_t dirtyThreshold = DefaultDirtyThreshold;
  // Clean pages the page cache keeps (16 KiB each; the default is 2 GiB at most,
  // taken only as pages are touched); dirty pages stay until committed. Pages used again
  // are kept ahead of pages read once (CLOCK; docs/buffer-pool.md).
  uint32_t bufferPoolCapacity = DefaultBufferPoolCapacity;
  // How full, in percent, a B+tree node may grow before it splits (clamped to 50..100).
  // Lower values leave room for later inserts between existing keys.
  int btreeFillFactor = DefaultBTreeFillFactor;
  // Dirty pages an open transaction may hold in memory (16 KiB each, plus an undo image of
  // each page it changes; pages dirtied before it count too). An operation that would go
  // past it is undone and fails with ErrTransactionTooLarge, the transaction stays open as
  // it was: commit what it holds and go on in a new one, or raise this. 0 = no limit.
  uint32_t maxTransactionPages = DefaultMaxTransactionPages;
  // The engine's own seam to the operating system's files; nullptr (the default) uses
  // them directly. The engine's tests put an in-memory, fault-injecting one here.
  platform::FileSystem* fs = nullptr;
};

}  // namespace vorn
