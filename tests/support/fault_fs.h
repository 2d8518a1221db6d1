// An in-memory file system for tests that can fail operations and simulate power cuts.
//
// Power-cut model: writes are atomic in aligned 4 KiB units. Each file keeps its durable
// image (as of the last completed Sync) and the list of writes made since. PowerCut
// decides, for every 4 KiB unit of every write since the last sync, independently and
// reproducibly from a seed, whether it survives; a 16 KiB page write can thus tear into
// any subset of its four units. Nothing written before a completed Sync is lost.
// Truncations since the last sync survive or vanish as a whole. A file created by Open
// whose directory entry was never made durable (SyncDir) vanishes altogether.
//
// Besides random survival, PowerCut has adversarial modes that random survival almost
// never reaches (see Cut): the newest writes kept and the older ones lost, exactly one
// unit lost, tearing at 512-byte sectors.
//
// Locks: Open locks the path as a real file system would (ReadWrite exclusive, ReadOnly
// shared, never waiting: a conflict fails with ErrLocked). Close or destruction of the
// File releases it. A ReadOnly open never creates the file (ENOENT) and its writes and
// truncations fail with EBADF.
//
// Fault injection: FailRead/FailWrite/FailSync(n) make the n-th such operation from now
// (1 = the next one) fail with EIO without effect. CrashAfter(n) lets n more writes and
// syncs through and then freezes the file system: every later write or sync fails with
// EIO and changes nothing, as if the power had gone. Call PowerCut to settle the files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace vorn::test {

class FaultFS : public platform::FileSystem {
 public:
  std::pair<std::unique_ptr<platform::File>, Error> Open(const std::string& path,
                                                         platform::OpenMode mode = platform::OpenMode::ReadWrite,
                                                         bool* created = nullptr) override;
  // Makes path's directory entry durable; ENOENT for a path that does not exist.
  Error SyncDir(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;

  void FailRead(int n) { failRead_ = n; }
  void FailWrite(int n) { failWrite_ = n; }
  void FailSync(int n) { failSync_ = n; }
  // While set, a sync FailSync fails loses the writes pending at it, as a system's cache
  // may take writes that failed to reach the device as written: reads still see them, no
  // later sync makes them durable, and a power cut drops them (unless written again).
  bool failedSyncLosesWrites = false;
  // Freezes after n more mutating operations (writes and syncs); -1 = never.
  void CrashAfter(int64_t n) { crashAfter_ = n; }
  bool Frozen() const { return frozen_; }

  // What survives of the writes and truncations made since each file's last sync.
  enum class Cut {
    Random,         // each 4 KiB unit of each write, and each truncation, by the seed
    KeepAll,        // every one
    DropAll,        // none
    KeepNewest,     // the newest arg writes and truncations (over all files) whole, none before
    DropOneUnit,    // every 4 KiB unit but the arg-th (0-based, numbered as PendingUnits counts)
    RandomSectors,  // as Random, by aligned 512-byte sector
  };
  // Settles every file as a power cut would (see Cut; the seed decides the random
  // modes), and removes every file whose directory entry was never made durable. Clears
  // the freeze and all pending failures.
  void PowerCut(uint64_t seed, Cut mode = Cut::Random, uint64_t arg = 0);
  // The writes and truncations made since each file's last sync, over all files: the
  // range of KeepNewest's arg is 0..PendingWrites().
  uint64_t PendingWrites();
  // The 4 KiB units those writes touch, counted write by write (a write's units in
  // offset order) and file by file in path order: DropOneUnit's arg is below this.
  uint64_t PendingUnits();

  // A file system holding a copy of every file as it stands (durable image, writes since
  // the last sync, directory entry), without locks, failures or freeze: a workload frozen
  // once can be cut in every mode, one fork per cut.
  std::unique_ptr<FaultFS> Fork();

  // Counters of operations that reached the file system.
  int64_t reads = 0, writes = 0, syncs = 0;

  // Test access to a file's current bytes (what a read would see).
  std::vector<uint8_t> Contents(const std::string& path);
  // Replaces path's content as durable (its directory entry included).
  void SetContents(const std::string& path, std::vector<uint8_t> data);
  bool Exists(const std::string& path);

  // Internal (used by the files it hands out).
  struct Node;
  Error beforeRead();
  Error beforeMutation(int& failCounter);
  bool injected_ = false;  // the last beforeMutation failed by FailRead/FailWrite/FailSync
  uint64_t nextSeq() { return ++writeSeq_; }
  int failWrite_ = 0, failSync_ = 0;

 private:
  // Shared with the files handed out, so that a file can give its lock up even after
  // the file system is gone.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::map<std::string, std::shared_ptr<Node>> files_;
  int failRead_ = 0;
  int64_t crashAfter_ = -1;
  bool frozen_ = false;
  uint64_t writeSeq_ = 0;  // numbers every write and truncation, for KeepNewest
};

}  // namespace vorn::test
