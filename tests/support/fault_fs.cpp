/*
 * Simulates in memory a disk that can fail or lose power, for testing crash recovery. Each path
 * has a node with the bytes reads see, the bytes durable since the last sync, and the ordered
 * changes between the two. Writes and truncations update the first and queue a pending change,
 * Sync folds the queue into the durable bytes, and PowerCut rebuilds the file from the durable
 * bytes plus the pending changes its mode keeps. Armed failures are counted down before a change
 * is made, so a failed write leaves no trace. One mutex, shared with the open files, guards this
 * state.
 */
#include "tests/support/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <random>
#include <set>

namespace vorn::test {

constexpr uint64_t kUnit = 4096;   // writes survive a power cut in aligned units of this size
constexpr uint64_t kSector = 512;  // ... or, for Cut::RandomSectors, of this one

// Held by shared_ptr from both the file table and the open files, so a handle stays usable after
// RemoveAll or a power cut drops its path.
struct FaultFS::Node {
  struct Op {
    bool truncate = false;
    uint64_t off = 0;  // write offset, or new size for a truncation
    std::vector<uint8_t> data;
    uint64_t seq = 0;  // order among every write and truncation of the file system
  };
  std::vector<uint8_t> cur;      // what reads see
  std::vector<uint8_t> durable;  // as of the last completed sync
  std::vector<Op> pending;       // since the last completed sync
  bool entryDurable = true;      // false from creation by Open until SyncDir
  // The files holding the path's lock. A power cut ends the process that held them.
  const void* exclusive = nullptr;
  std::set<const void*> shared;
};

namespace {

// Calls keep(a, b) for each aligned unit of `gran` bytes that the write touches, [a, b)
// being the part of the write inside it, and copies that part into img when it returns true.
void settleWrite(std::vector<uint8_t>& img, const FaultFS::Node::Op& op, uint64_t gran,
                 const std::function<bool()>& keep) {
  // With gran 4096, a write of 5000 bytes at 5000 splits into [5000, 8192) and [8192, 10000). keep
  // runs exactly once per unit, in ascending order; PowerCut's random draws and unit count depend
  // on that.
  const uint64_t end = op.off + op.data.size();
  for (uint64_t u = op.off - op.off % gran; u < end; u += gran) {
    if (!keep()) continue;
    uint64_t a = std::max(u, op.off), b = std::min(u + gran, end);
    // A kept unit beyond the end of the image leaves zeros where dropped units before it would
    // have been.
    if (img.size() < b) img.resize(b, 0);
    std::copy(op.data.begin() + static_cast<ptrdiff_t>(a - op.off), op.data.begin() + static_cast<ptrdiff_t>(b - op.off),
              img.begin() + static_cast<ptrdiff_t>(a));
  }
}

// Must split writes as settleWrite does at kUnit, so that each DropOneUnit argument below
// PendingUnits() drops one unit. Truncations count 0 because that mode keeps them whole.
uint64_t unitsOf(const FaultFS::Node::Op& op) {
  if (op.truncate) return 0;
  uint64_t n = 0;
  const uint64_t end = op.off + op.data.size();
  for (uint64_t u = op.off - op.off % kUnit; u < end; u += kUnit) n++;
  return n;
}

class FaultFile : public platform::File {
 public:
  FaultFile(FaultFS* fs, std::shared_ptr<FaultFS::Node> n, std::shared_ptr<std::mutex> mu, bool readOnly)
      : fs_(fs), n_(std::move(n)), mu_(std::move(mu)), readOnly_(readOnly) {}
  // The lock goes with the file, even when the file system is gone first.
  ~FaultFile() override {
    std::lock_guard<std::mutex> lk(*mu_);
    release();
  }

  std::pair<uint64_t, Error> Size() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return {0, Error::FromErrno(EINVAL)};
    return {n_->cur.size(), Error()};
  }

  Error ReadAt(uint64_t off, platform::MutBytes buf) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    // Counted before the range check, so a read past the end also uses up an armed read failure.
    if (Error err = fs_->beforeRead()) return err;
    if (off >= n_->cur.size()) return platform::ErrEOF;
    uint64_t n = std::min<uint64_t>(buf.size(), n_->cur.size() - off);
    std::copy_n(n_->cur.begin() + static_cast<ptrdiff_t>(off), n, buf.begin());
    // A short read still delivers what exists: 50 bytes asked at 80 of a 100-byte file copy 20 and
    // return ErrEOF.
    return n < buf.size() ? platform::ErrEOF : Error();
  }

  Error WriteAt(uint64_t off, platform::ConstBytes data) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (readOnly_) return Error::FromErrno(EBADF);
    // Truncate counts down the same failWrite_, so an armed write failure can land on either kind
    // of change.
    if (Error err = fs_->beforeMutation(fs_->failWrite_)) return err;
    fs_->writes++;
    if (n_->cur.size() < off + data.size()) n_->cur.resize(off + data.size(), 0);
    std::copy(data.begin(), data.end(), n_->cur.begin() + static_cast<ptrdiff_t>(off));
    n_->pending.push_back({false, off, std::vector<uint8_t>(data.begin(), data.end()), fs_->nextSeq()});
    return Error();
  }

  Error Sync() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (Error err = fs_->beforeMutation(fs_->failSync_)) {
      // Only an injected failure drops the queue; after a simulated crash it must stay for
      // PowerCut to settle. The lost bytes remain in cur, so reads still show them although no
      // later sync makes them durable.
      if (fs_->injected_ && fs_->failedSyncLosesWrites) n_->pending.clear();
      return err;
    }
    fs_->syncs++;
    // The pending writes, in order, over the durable image (not the image reads see,
    // which also holds the writes a failed sync lost).
    for (const FaultFS::Node::Op& op : n_->pending) {
      if (op.truncate) {
        n_->durable.resize(op.off, 0);
      } else {
        settleWrite(n_->durable, op, kUnit, [] { return true; });
      }
    }
    n_->pending.clear();
    return Error();
  }

  Error Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (readOnly_) return Error::FromErrno(EBADF);
    if (Error err = fs_->beforeMutation(fs_->failWrite_)) return err;
    fs_->writes++;
    n_->cur.resize(size, 0);
    n_->pending.push_back({true, size, {}, fs_->nextSeq()});
    return Error();
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    release();
    // A null node marks the file closed: later calls return EINVAL and the destructor has nothing
    // left to release. The lock must be given up first, since release() needs the node.
    n_.reset();
    return Error();
  }

 private:
  // Gives up this file's lock, if it still holds one. The caller holds mu_.
  void release() {
    if (!n_) return;
    // The comparison matters after a power cut, which clears the locks: an old handle must not
    // release the lock of a file opened since.
    if (n_->exclusive == this) n_->exclusive = nullptr;
    n_->shared.erase(this);
  }

  FaultFS* fs_;
  std::shared_ptr<FaultFS::Node> n_;
  std::shared_ptr<std::mutex> mu_;
  bool readOnly_;
};

}  // namespace

std::pair<std::unique_ptr<platform::File>, Error> FaultFS::Open(const std::string& path, platform::OpenMode mode,
                                                                bool* created) {
  std::lock_guard<std::mutex> lk(*mu_);
  const bool readOnly = mode == platform::OpenMode::ReadOnly;
  if (created != nullptr) *created = false;
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (readOnly) return {nullptr, Error::FromErrno(ENOENT)};
    it = files_.emplace(path, std::make_shared<Node>()).first;
    // Until SyncDir, a power cut removes the whole file, even if its contents were synced.
    it->second->entryDurable = false;
    if (created != nullptr) *created = true;
  }
  Node& n = *it->second;
  // Readers share the file, while a writer needs it alone.
  if (n.exclusive != nullptr || (!readOnly && !n.shared.empty())) return {nullptr, ErrLocked};
  auto f = std::make_unique<FaultFile>(this, it->second, mu_, readOnly);
  if (readOnly) {
    n.shared.insert(f.get());
  } else {
    n.exclusive = f.get();
  }
  return {std::move(f), Error()};
}

Error FaultFS::SyncDir(const std::string& path) {
  std::lock_guard<std::mutex> lk(*mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return Error::FromErrno(ENOENT);
  if (Error err = beforeMutation(failSync_)) return err;
  syncs++;
  it->second->entryDurable = true;
  return Error();
}

Error FaultFS::RemoveAll(const std::string& path) {
  std::lock_guard<std::mutex> lk(*mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    // The added slash keeps siblings: removing /db takes /db/a but leaves /dbx.
    if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return Error();
}

Error FaultFS::beforeRead() {
  reads++;
  if (failRead_ > 0 && --failRead_ == 0) return Error::FromErrno(EIO);
  return Error();
}

// Called with the mutex held, before each change or sync. A crashAfter_ of 2 lets two calls
// through and freezes at the third; a negative value means no crash is armed. Once frozen, changes
// fail until PowerCut, while reads go on. An injected failure also uses up one crash step.
Error FaultFS::beforeMutation(int& failCounter) {
  injected_ = false;
  if (frozen_) return Error::FromErrno(EIO);
  if (crashAfter_ == 0) {
    frozen_ = true;
    return Error::FromErrno(EIO);
  }
  if (crashAfter_ > 0) crashAfter_--;
  if (failCounter > 0 && --failCounter == 0) {
    injected_ = true;
    return Error::FromErrno(EIO);
  }
  return Error();
}

void FaultFS::PowerCut(uint64_t seed, Cut mode, uint64_t arg) {
  std::lock_guard<std::mutex> lk(*mu_);
  std::mt19937_64 rng(seed);
  // KeepNewest: the sequence number of the oldest write that survives.
  uint64_t keepFrom = std::numeric_limits<uint64_t>::max();
  if (mode == Cut::KeepNewest && arg > 0) {
    std::vector<uint64_t> seqs;
    for (const auto& [path, n] : files_)
      for (const Node::Op& op : n->pending) seqs.push_back(op.seq);
    std::sort(seqs.begin(), seqs.end(), std::greater<>());
    // Pending numbers 3, 5, 8, 9 with arg 2 sort to 9, 8, 5, 3 and give 8, so 8 and 9 survive. An
    // arg covering all of them gives 0, and arg 0 leaves the maximum, which keeps none.
    keepFrom = arg >= seqs.size() ? 0 : seqs[arg - 1];
  }
  const bool random = mode == Cut::Random || mode == Cut::RandomSectors;
  uint64_t unit = 0;  // DropOneUnit's count
  for (auto it = files_.begin(); it != files_.end();) {
    Node& n = *it->second;
    std::vector<uint8_t> img = n.durable;
    for (const Node::Op& op : n.pending) {
      // In the random modes this draw decides truncations only; a write draws again for each unit.
      // Adding or removing a draw changes what every seed produces.
      bool keep = mode == Cut::KeepAll || mode == Cut::DropOneUnit || (mode == Cut::KeepNewest && op.seq >= keepFrom) ||
                  (random && (rng() & 1));
      if (op.truncate) {
        if (keep) img.resize(op.off, 0);
        continue;
      }
      settleWrite(img, op, mode == Cut::RandomSectors ? kSector : kUnit, [&] {
        if (random) return (rng() & 1) != 0;
        // The count runs on across writes and files, so arg 3 drops the fourth unit overall.
        if (mode == Cut::DropOneUnit) return unit++ != arg;
        return keep;
      });
    }
    n.cur = n.durable = img;
    n.pending.clear();
    // The process that held the locks is gone with the power.
    n.exclusive = nullptr;
    n.shared.clear();
    if (!n.entryDurable) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  // Disarms what was set up, so the file system can be reopened at once; the totals of reads,
  // writes and syncs carry on.
  frozen_ = false;
  crashAfter_ = -1;
  failRead_ = failWrite_ = failSync_ = 0;
}

// Copies contents and pending changes deeply, so one crash state can be cut in many ways. Locks,
// armed failures and the frozen state stay behind.
std::unique_ptr<FaultFS> FaultFS::Fork() {
  std::lock_guard<std::mutex> lk(*mu_);
  auto out = std::make_unique<FaultFS>();
  // Continues the numbering, so later writes in the copy rank as newer than the pending ones it
  // inherits.
  out->writeSeq_ = writeSeq_;
  for (const auto& [path, n] : files_) {
    auto copy = std::make_shared<Node>();
    copy->cur = n->cur;
    copy->durable = n->durable;
    copy->pending = n->pending;
    copy->entryDurable = n->entryDurable;
    out->files_[path] = std::move(copy);
  }
  return out;
}

uint64_t FaultFS::PendingWrites() {
  std::lock_guard<std::mutex> lk(*mu_);
  uint64_t count = 0;
  for (const auto& [path, n] : files_) count += n->pending.size();
  return count;
}

uint64_t FaultFS::PendingUnits() {
  std::lock_guard<std::mutex> lk(*mu_);
  uint64_t count = 0;
  for (const auto& [path, n] : files_)
    for (const Node::Op& op : n->pending) count += unitsOf(op);
  return count;
}

// Includes unsynced writes. A missing path gives an empty result, just as an empty file does;
// Exists tells them apart.
std::vector<uint8_t> FaultFS::Contents(const std::string& path) {
  std::lock_guard<std::mutex> lk(*mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::vector<uint8_t>{} : it->second->cur;
}

void FaultFS::SetContents(const std::string& path, std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> lk(*mu_);
  // An existing node is reused, so open handles see the new bytes and keep their locks.
  auto& n = files_[path];
  if (!n) n = std::make_shared<Node>();
  n->cur = n->durable = std::move(data);
  n->pending.clear();
  n->entryDurable = true;
}

bool FaultFS::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lk(*mu_);
  return files_.count(path) != 0;
}

}  // namespace vorn::test
