#include "storage/buffer_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::pool {

BufferPool::BufferPool(uint32_t capacity, DiskRead diskRead)
    : capacity_(capacity), diskRead_(std::move(diskRead)) {
  pages_.reserve(std::min<size_t>(capacity, 1u << 16));
}

Error BufferPool::ReadPage(uint32_t pageID, page::PageSpan buf) {
  auto [view, err] = ViewPage(pageID);
  if (err) return err;
  std::copy_n(view.data, page::PageSize, buf.begin());
  return Error();
}

std::pair<BufferPool::pageEntry*, Error> BufferPool::load(uint32_t pageID) {
  if (auto it = pages_.find(pageID); it != pages_.end()) {
    it->second.referenced = true;
    return {&it->second, Error()};
  }
  std::unique_ptr<page::PageBuf> buf = takeBuffer();
  if (Error err = diskRead_(pageID, *buf)) return {nullptr, err};
  auto [it, inserted] = pages_.try_emplace(pageID);
  // An entry stored while we read is newer than the file's image and stays.
  if (inserted) {
    it->second.data = std::move(buf);
    // Room is made first, so the new entry, which the caller may be viewing, stays.
    evictClean(1);
    markClean(pageID, it->second);
  }
  return {&it->second, Error()};
}

std::unique_ptr<page::PageBuf> BufferPool::takeBuffer() {
  if (spare_.empty()) return std::make_unique_for_overwrite<page::PageBuf>();
  std::unique_ptr<page::PageBuf> buf = std::move(spare_.back());
  spare_.pop_back();
  return buf;
}

std::pair<page::PageView, Error> BufferPool::ViewPage(uint32_t pageID) {
  auto [e, err] = load(pageID);
  if (err) return {page::PageView{}, err};
  return {page::PageView{e->data->data(), e->checkedAs}, Error()};
}

std::function<void()> BufferPool::markDirty(pageEntry& e) {
  e.dirty = true;
  dirtyCount_++;
  if (dirtyThreshold_ > 0 && dirtyCount_ >= static_cast<size_t>(dirtyThreshold_) && onThreshold_) {
    return onThreshold_;
  }
  return {};
}

std::pair<page::PageView, Error> BufferPool::Patch(uint32_t pageID, uint32_t offset,
                                                   std::span<const uint8_t> bytes, PatchUndo* undo) {
  if (offset > page::PageSize || bytes.size() > page::PageSize - offset) {
    return {page::PageView{}, Error::FromErrno(EINVAL)};
  }
  auto [e, err] = load(pageID);
  if (err) return {page::PageView{}, err};
  if (undo != nullptr) {
    undo->old.assign(e->data->begin() + offset, e->data->begin() + offset + bytes.size());
    undo->wasDirty = e->dirty;
  }
  std::copy(bytes.begin(), bytes.end(), e->data->begin() + offset);
  if (e->dirty) return {page::PageView{e->data->data(), e->checkedAs}, Error()};
  clean_--;
  std::function<void()> callback = markDirty(*e);
  if (!callback) return {page::PageView{e->data->data(), e->checkedAs}, Error()};
  callback();  // may commit, which moves the pool's buffers
  return ViewPage(pageID);
}

void BufferPool::Unpatch(uint32_t pageID, uint32_t offset, std::span<const uint8_t> old, bool wasDirty) {
  auto it = pages_.find(pageID);
  if (it == pages_.end() || offset > page::PageSize || old.size() > page::PageSize - offset) return;
  std::copy(old.begin(), old.end(), it->second.data->begin() + offset);
  if (!wasDirty && it->second.dirty) {
    it->second.dirty = false;
    if (dirtyCount_ > 0) dirtyCount_--;
    markClean(pageID, it->second);
  }
}

void BufferPool::MarkChecked(uint32_t pageID, uint8_t kind) {
  if (auto it = pages_.find(pageID); it != pages_.end()) it->second.checkedAs = kind;
}

void BufferPool::markClean(uint32_t pageID, pageEntry& e) {
  clean_++;
  e.cleanSeq = ++cleanSeq_;
  cleanOrder_.push_back({pageID, e.cleanSeq});
}

void BufferPool::giveBack(std::unique_ptr<page::PageBuf> buf) {
  // New memory costs page faults on first touch; a buffer kept here costs none.
  if (buf && spare_.size() < 64) spare_.push_back(std::move(buf));
}

// Evicts clean entries until `room` more fit within capacity_: the hand at the front of
// cleanOrder_ evicts an entry without a reference mark, and moves one with a mark to the
// back without it (second chance). A mention counts only while its entry is clean since
// that very mention: a page that was dirtied, dropped or read in again since is mentioned
// anew further back. Each pass clears the marks it meets, so the hand stops within two
// rounds.
void BufferPool::evictClean(size_t room) {
  auto current = [this](const std::pair<uint32_t, uint64_t>& m) {
    auto it = pages_.find(m.first);
    return it != pages_.end() && !it->second.dirty && it->second.cleanSeq == m.second ? it : pages_.end();
  };
  while (clean_ + room > capacity_ && !cleanOrder_.empty()) {
    auto it = current(cleanOrder_.front());
    const auto mention = cleanOrder_.front();
    cleanOrder_.pop_front();
    if (it == pages_.end()) continue;
    if (it->second.referenced) {
      it->second.referenced = false;
      cleanOrder_.push_back(mention);
      continue;
    }
    giveBack(std::move(it->second.data));
    pages_.erase(it);
    clean_--;
  }
  // Stale mentions pile up when pages flip between clean and dirty; drop them now and then.
  if (cleanOrder_.size() > 2 * static_cast<size_t>(capacity_) + 1024) {
    std::erase_if(cleanOrder_, [&](const auto& m) { return current(m) == pages_.end(); });
  }
}

void BufferPool::WritePage(uint32_t pageID, page::ConstPageSpan buf) {
  auto [it, inserted] = pages_.try_emplace(pageID);
  pageEntry& e = it->second;
  e.checkedAs = 0;
  if (!e.data) e.data = takeBuffer();
  // memmove: buf may be a view of this very entry.
  std::memmove(e.data->data(), buf.data(), page::PageSize);
  if (e.dirty) return;
  if (!inserted) clean_--;
  std::function<void()> callback = markDirty(e);
  if (callback) callback();
}

void BufferPool::SetDirtyThreshold(int threshold, std::function<void()> onThreshold) {
  dirtyThreshold_ = threshold;
  onThreshold_ = std::move(onThreshold);
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  std::vector<DirtyPage> out;
  out.reserve(dirtyCount_);
  collectedMarks_.clear();
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (!it->second.dirty) {
      ++it;
      continue;
    }
    if (it->second.checkedAs != 0) {
      collectedMarks_[it->first] = {it->second.data.get(), it->second.checkedAs};
    }
    out.push_back(DirtyPage{it->first, std::move(it->second.data)});
    it = pages_.erase(it);
  }
  dirtyCount_ = 0;
  return out;
}

void BufferPool::Redirty(std::vector<DirtyPage>&& pages) {
  collectedMarks_.clear();  // after a failed commit no mark is carried over
  for (DirtyPage& p : pages) {
    auto [it, inserted] = pages_.try_emplace(p.PageID);
    pageEntry& e = it->second;
    if (!inserted && e.dirty) {  // stored again since: keep the newer image
      giveBack(std::move(p.Image));
      continue;
    }
    if (!inserted) {
      clean_--;
      giveBack(std::move(e.data));
    }
    e.data = std::move(p.Image);
    e.checkedAs = 0;
    e.dirty = true;
    dirtyCount_++;
  }
  pages.clear();
}

void BufferPool::ReturnClean(std::vector<DirtyPage>&& pages) {
  for (DirtyPage& p : pages) {
    auto [it, inserted] = pages_.try_emplace(p.PageID);
    if (!inserted) {  // cached or stored again since: that entry stands
      giveBack(std::move(p.Image));
      continue;
    }
    uint8_t mark = 0;
    if (auto m = collectedMarks_.find(p.PageID); m != collectedMarks_.end()) {
      if (m->second.first == p.Image.get()) mark = m->second.second;
      collectedMarks_.erase(m);
    }
    it->second = pageEntry{std::move(p.Image), false, mark, 0, true};
    markClean(p.PageID, it->second);
  }
  pages.clear();
  evictClean();
}

void BufferPool::ClearAll() {
  pages_.clear();
  collectedMarks_.clear();
  cleanOrder_.clear();
  clean_ = 0;
}

void BufferPool::Drop(uint32_t pageID) {
  auto it = pages_.find(pageID);
  if (it == pages_.end()) return;
  if (!it->second.dirty) clean_--;
  pages_.erase(it);
}

BufferPool::Snapshot BufferPool::Take(uint32_t pageID, bool overwrite) {
  Snapshot s;
  s.pageID = pageID;
  auto it = pages_.find(pageID);
  if (it == pages_.end()) return s;
  s.present = true;
  s.dirty = it->second.dirty;
  s.checkedAs = it->second.checkedAs;
  if (!overwrite) {
    s.image = std::make_unique<page::PageBuf>(*it->second.data);
    return s;
  }
  // The next WritePage replaces the whole image: hand the old one over and leave a
  // scratch buffer in its place.
  s.image = std::move(it->second.data);
  it->second.data = takeBuffer();
  return s;
}

void BufferPool::Recycle(Snapshot&& s) { giveBack(std::move(s.image)); }

void BufferPool::Restore(Snapshot&& s) {
  auto it = pages_.find(s.pageID);
  if (it != pages_.end()) {
    if (it->second.dirty && !s.dirty && dirtyCount_ > 0) dirtyCount_--;
    if (!it->second.dirty) clean_--;
    pages_.erase(it);
  }
  if (!s.present) return;
  pageEntry& e =
      pages_.emplace(s.pageID, pageEntry{std::move(s.image), s.dirty, s.checkedAs, 0, false}).first->second;
  if (!s.dirty) markClean(s.pageID, e);
}

size_t BufferPool::DirtyCount() {
  return dirtyCount_;
}

size_t BufferPool::Len() {
  return pages_.size();
}

}  // namespace vorn::pool
