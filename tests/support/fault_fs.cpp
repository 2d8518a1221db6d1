#include "tests/support/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <random>

namespace vorn::test {

constexpr uint64_t kUnit = 4096;  // writes survive a power cut in aligned units of this size

struct FaultFS::Node {
  struct Op {
    bool truncate = false;
    uint64_t off = 0;  // write offset, or new size for a truncation
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> cur;      // what reads see
  std::vector<uint8_t> durable;  // as of the last completed sync
  std::vector<Op> pending;       // since the last completed sync
};

namespace {

class FaultFile : public platform::File {
 public:
  FaultFile(FaultFS* fs, std::shared_ptr<FaultFS::Node> n, std::mutex* mu)
      : fs_(fs), n_(std::move(n)), mu_(mu) {}

  std::pair<uint64_t, Error> Size() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return {0, Error::FromErrno(EINVAL)};
    return {n_->cur.size(), Error()};
  }

  Error ReadAt(uint64_t off, platform::MutBytes buf) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (Error err = fs_->beforeRead()) return err;
    if (off >= n_->cur.size()) return platform::ErrEOF;
    uint64_t n = std::min<uint64_t>(buf.size(), n_->cur.size() - off);
    std::copy_n(n_->cur.begin() + static_cast<ptrdiff_t>(off), n, buf.begin());
    return n < buf.size() ? platform::ErrEOF : Error();
  }

  Error WriteAt(uint64_t off, platform::ConstBytes data) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (Error err = fs_->beforeMutation(fs_->failWrite_)) return err;
    fs_->writes++;
    if (n_->cur.size() < off + data.size()) n_->cur.resize(off + data.size(), 0);
    std::copy(data.begin(), data.end(), n_->cur.begin() + static_cast<ptrdiff_t>(off));
    n_->pending.push_back({false, off, std::vector<uint8_t>(data.begin(), data.end())});
    return Error();
  }

  Error Sync() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (Error err = fs_->beforeMutation(fs_->failSync_)) return err;
    fs_->syncs++;
    n_->durable = n_->cur;
    n_->pending.clear();
    return Error();
  }

  Error Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    if (Error err = fs_->beforeMutation(fs_->failWrite_)) return err;
    fs_->writes++;
    n_->cur.resize(size, 0);
    n_->pending.push_back({true, size, {}});
    return Error();
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (!n_) return Error::FromErrno(EINVAL);
    n_.reset();
    return Error();
  }

 private:
  FaultFS* fs_;
  std::shared_ptr<FaultFS::Node> n_;
  std::mutex* mu_;
};

}  // namespace

std::pair<std::unique_ptr<platform::File>, Error> FaultFS::Open(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& n = files_[path];
  if (!n) n = std::make_shared<Node>();
  return {std::make_unique<FaultFile>(this, n, &mu_), Error()};
}

Error FaultFS::RemoveAll(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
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

Error FaultFS::beforeMutation(int& failCounter) {
  if (frozen_) return Error::FromErrno(EIO);
  if (crashAfter_ == 0) {
    frozen_ = true;
    return Error::FromErrno(EIO);
  }
  if (crashAfter_ > 0) crashAfter_--;
  if (failCounter > 0 && --failCounter == 0) return Error::FromErrno(EIO);
  return Error();
}

void FaultFS::PowerCut(uint64_t seed, Cut mode) {
  std::lock_guard<std::mutex> lk(mu_);
  std::mt19937_64 rng(seed);
  for (auto& [path, n] : files_) {
    std::vector<uint8_t> img = n->durable;
    for (const Node::Op& op : n->pending) {
      bool keep = mode == Cut::KeepAll || (mode == Cut::Random && (rng() & 1));
      if (op.truncate) {
        if (keep) img.resize(op.off, 0);
        continue;
      }
      // Each aligned 4 KiB unit the write touched survives or vanishes on its own.
      uint64_t end = op.off + op.data.size();
      for (uint64_t u = op.off - op.off % kUnit; u < end; u += kUnit) {
        if (mode == Cut::Random) keep = rng() & 1;
        if (!keep) continue;
        uint64_t a = std::max(u, op.off), b = std::min(u + kUnit, end);
        if (img.size() < b) img.resize(b, 0);
        std::copy(op.data.begin() + static_cast<ptrdiff_t>(a - op.off),
                  op.data.begin() + static_cast<ptrdiff_t>(b - op.off),
                  img.begin() + static_cast<ptrdiff_t>(a));
      }
    }
    n->cur = n->durable = img;
    n->pending.clear();
  }
  frozen_ = false;
  crashAfter_ = -1;
  failRead_ = failWrite_ = failSync_ = 0;
}

std::vector<uint8_t> FaultFS::Contents(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::vector<uint8_t>{} : it->second->cur;
}

void FaultFS::SetContents(const std::string& path, std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& n = files_[path];
  if (!n) n = std::make_shared<Node>();
  n->cur = n->durable = std::move(data);
  n->pending.clear();
}

bool FaultFS::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  return files_.count(path) != 0;
}

}  // namespace vorn::test
