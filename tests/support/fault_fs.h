// An in-memory file system for tests that can fail operations and simulate power cuts.
//
// Power-cut model: writes are atomic in aligned 4 KiB units. Each file keeps its durable
// image (as of the last completed Sync) and the list of writes made since. PowerCut
// decides, for every 4 KiB unit of every write since the last sync, independently and
// reproducibly from a seed, whether it survives; a 16 KiB page write can thus tear into
// any subset of its four units. Nothing written before a completed Sync is lost.
// Truncations since the last sync survive or vanish as a whole.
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
  std::pair<std::unique_ptr<platform::File>, Error> Open(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;

  void FailRead(int n) { failRead_ = n; }
  void FailWrite(int n) { failWrite_ = n; }
  void FailSync(int n) { failSync_ = n; }
  // Freezes after n more mutating operations (writes and syncs); -1 = never.
  void CrashAfter(int64_t n) { crashAfter_ = n; }
  bool Frozen() const { return frozen_; }
  // Settles every file as a power cut would, decided by seed; clears the freeze and
  // all pending failures. keepAll/dropAll force every unsynced unit to survive/vanish.
  enum class Cut { Random, KeepAll, DropAll };
  void PowerCut(uint64_t seed, Cut mode = Cut::Random);

  // Counters of operations that reached the file system.
  int64_t reads = 0, writes = 0, syncs = 0;

  // Test access to a file's current bytes (what a read would see).
  std::vector<uint8_t> Contents(const std::string& path);
  void SetContents(const std::string& path, std::vector<uint8_t> data);
  bool Exists(const std::string& path);

  // Internal (used by the files it hands out).
  struct Node;
  Error beforeRead();
  Error beforeMutation(int& failCounter);
  int failWrite_ = 0, failSync_ = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  int failRead_ = 0;
  int64_t crashAfter_ = -1;
  bool frozen_ = false;
};

}  // namespace vorn::test
