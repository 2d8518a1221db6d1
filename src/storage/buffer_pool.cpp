#include "storage/buffer_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#define VORN_FRAME_REGION 1
#endif

namespace vorn::pool {

namespace {
constexpr size_t kHuge = size_t{2} << 20;
}  // namespace

// The region is address space only until a chunk of it is used: it is reserved without
// access (no memory is committed for it), and each chunk taken from it is opened for
// reading and writing then. Room for the capacity, half as much again for dirty pages and
// lent frames beyond it, and 4,096 frames for small pools; at most what a hot word can
// number. A system that refuses the reservation leaves the pool with heap chunks alone, and
// so does a process whose address space is limited to less than four times the region
// (the region would take from what the rest of the process may map).
BufferPool::BufferPool(uint32_t capacity, DiskRead diskRead)
    : capacity_(capacity), diskRead_(std::move(diskRead)) {
  pages_.reserve(std::min<size_t>(capacity, 1u << 16));
#if defined(VORN_FRAME_REGION)
  constexpr size_t kMaxRegionFrames = (size_t{1} << (32 - kHotFrameShift)) - 2;
  const size_t frames = std::min(kMaxRegionFrames, size_t{capacity} + capacity / 2 + 4096);
  const size_t bytes = frames * page::PageSize + kHuge;  // room to align the base
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_NORESERVE)
  flags |= MAP_NORESERVE;
#endif
  rlimit as{};
  const bool room = getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY || as.rlim_cur / 4 >= bytes;
  void* m = room ? mmap(nullptr, bytes, PROT_NONE, flags, -1, 0) : MAP_FAILED;
  if (m != MAP_FAILED) {
    regionMap_ = m;
    regionMapBytes_ = bytes;
    const auto at = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
    regionBase_ = reinterpret_cast<uint8_t*>(at);
    hotBase_ = regionBase_ - page::PageSize;
    regionFrames_ = frames;
  }
#endif
}

BufferPool::~BufferPool() {
  if (next_.toucher.joinable()) next_.toucher.join();
  freeChunk(next_.mem);
  direct_.clear();
  hot_.clear();
  pages_.clear();
  for (void* c : chunks_) freeChunk(c);
#if defined(VORN_FRAME_REGION)
  if (regionMap_ != nullptr) munmap(regionMap_, regionMapBytes_);
#endif
}

// Frames come in chunks of whole huge pages (2 MiB), asked for as such where the system
// has them: a lookup in a pool of a million pages then costs no TLB miss per page it
// touches. The first chunk holds 128 frames (2 MiB), each next one 256 (4 MiB: small, as
// it bounds the memory touched ahead below).
static_assert((page::PageSize & (page::PageSize - 1)) == 0, "frames are aligned to their size");

size_t BufferPool::chunkFrames(size_t i) { return i == 0 ? 128 : 256; }

void* BufferPool::regionChunk(size_t frames) {
#if defined(VORN_FRAME_REGION)
  if (regionBase_ == nullptr || frames > regionFrames_ - regionUsed_) return nullptr;
  uint8_t* c = regionBase_ + regionUsed_ * page::PageSize;
  if (mprotect(c, frames * page::PageSize, PROT_READ | PROT_WRITE) != 0) return nullptr;
  regionUsed_ += frames;
  return c;
#else
  (void)frames;
  return nullptr;
#endif
}

uint32_t BufferPool::hotFramePart(const uint8_t* frame) const {
  if (!inRegion(frame)) return 0;
  return static_cast<uint32_t>((frame - regionBase_) / page::PageSize + 1) << kHotFrameShift;
}

void BufferPool::freeChunk(void* c) const {
  if (!inRegion(c)) std::free(c);
}

void* BufferPool::newChunk(size_t frames) {
  const size_t bytes = frames * page::PageSize;
  void* c = regionChunk(frames);
  if (c == nullptr) c = std::aligned_alloc(kHuge, bytes);
  if (c == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(c, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the frames work the same
#endif
  return c;
}

// Once the pool holds two chunks (6 MiB) and its capacity lets it grow, the next chunk is
// made and touched ahead, one write per 4 KiB page, on a thread of its own. A pool holds at
// most one such chunk (4 MiB) beyond the frames it has.
void BufferPool::prepareNext(size_t frames) {
  size_t held = 0;
  for (size_t i = 0; i < chunks_.size(); i++) held += chunkFrames(i);
  if (next_.mem != nullptr || chunks_.size() < 2 || held >= capacity_) return;
  void* c = nullptr;
  try {
    c = newChunk(frames);
    next_.toucher = std::thread([c, bytes = frames * page::PageSize] {
      auto* p = static_cast<volatile uint8_t*>(c);
      for (size_t off = 0; off < bytes; off += 4096) p[off] = 0;
    });
  } catch (...) {  // no memory or no thread: the chunk is made when needed, as before
    freeChunk(c);  // (a chunk of the region stays unused)
    return;
  }
  next_.mem = c;
  next_.frames = frames;
}

uint8_t* BufferPool::takeFrame() {
  if (freeFrames_.empty()) {
    size_t frames = chunkFrames(chunks_.size());
    void* c = nullptr;
    if (next_.mem != nullptr) {
      next_.toucher.join();
      c = std::exchange(next_.mem, nullptr);
      frames = next_.frames;
    } else {
      c = newChunk(frames);
    }
    chunks_.push_back(c);
    for (size_t i = frames; i-- > 0;) freeFrames_.push_back(static_cast<uint8_t*>(c) + i * page::PageSize);
    prepareNext(chunkFrames(chunks_.size()));
  }
  uint8_t* f = freeFrames_.back();
  freeFrames_.pop_back();
  return f;
}

void BufferPool::release(pageEntry& e) {
  if (e.frame != nullptr) freeFrames_.push_back(e.frame);
  e.frame = nullptr;
  giveBack(std::move(e.data));
}

void ImageRelease::operator()(page::PageBuf* image) const {
  if (image == nullptr) return;
  if (lender_ != nullptr) {
    lender_->freeFrames_.push_back(image->data());
  } else {
    delete image;
  }
}

PageImage BufferPool::lendOut(pageEntry& e) {
  if (e.data) return PageImage(e.data.release());
  // A frame holds a page image's bytes: it is used as the buffer it stands for.
  PageImage out(reinterpret_cast<page::PageBuf*>(e.frame), ImageRelease(this));
  e.frame = nullptr;
  return out;
}

void BufferPool::takeBack(PageImage image) {
  if (image && image.get_deleter().Lender() == nullptr) giveBack(std::unique_ptr<page::PageBuf>(image.release()));
}

std::unique_ptr<page::PageBuf> BufferPool::takeOut(pageEntry& e) {
  if (e.data) return std::move(e.data);
  std::unique_ptr<page::PageBuf> buf = takeBuffer();
  std::memcpy(buf->data(), e.frame, page::PageSize);
  freeFrames_.push_back(e.frame);
  e.frame = nullptr;
  return buf;
}

Error BufferPool::ReadPage(uint32_t pageID, page::PageSpan buf) {
  auto [view, err] = ViewPage(pageID);
  if (err) return err;
  std::copy_n(view.data, page::PageSize, buf.begin());
  return Error();
}

void BufferPool::noteEntry(uint32_t pageID, pageEntry* e) {
  if (pageID >= kDirectIDs) return;
  if (pageID >= direct_.size()) {
    if (e == nullptr) return;
    const size_t n = std::min<size_t>(kDirectIDs, std::max<size_t>({pageID + size_t{1}, 2 * direct_.size(), 1024}));
    direct_.resize(n);
    hot_.resize(n);
  }
  if (e == nullptr) {
    direct_[pageID] = nullptr;
    hot_[pageID] = 0;
    return;
  }
  const bool ref = direct_[pageID] == e ? referencedOf(pageID, *e) : e->referenced;
  direct_[pageID] = e;
  if (const uint32_t part = e->data ? 0 : hotFramePart(e->frame); part != 0) {
    hot_[pageID] = part | e->checkedAs | (ref ? kHotRef : 0);
  } else {
    hot_[pageID] = 0;
  }
  e->referenced = ref;
}

bool BufferPool::referencedOf(uint32_t pageID, const pageEntry& e) const {
  if (pageID < direct_.size() && direct_[pageID] == &e && hot_[pageID] != 0) return (hot_[pageID] & kHotRef) != 0;
  return e.referenced;
}

void BufferPool::setReferenced(uint32_t pageID, pageEntry& e, bool ref) {
  e.referenced = ref;
  if (pageID < direct_.size() && direct_[pageID] == &e && hot_[pageID] != 0) {
    hot_[pageID] = ref ? hot_[pageID] | kHotRef : hot_[pageID] & ~kHotRef;
  }
}

std::pair<BufferPool::pageEntry*, Error> BufferPool::load(uint32_t pageID) {
  if (pageID < direct_.size()) {
    if (pageEntry* e = direct_[pageID]; e != nullptr) {
      if (hot_[pageID] != 0) {
        hot_[pageID] |= kHotRef;
      } else {
        e->referenced = true;
      }
      return {e, Error()};
    }
  } else if (auto it = pages_.find(pageID); it != pages_.end()) {
    it->second.referenced = true;
    return {&it->second, Error()};
  }
  uint8_t* frame = takeFrame();
  if (Error err = diskRead_(pageID, page::PageSpan(frame, page::PageSize))) {
    freeFrames_.push_back(frame);
    return {nullptr, err};
  }
  auto [it, inserted] = pages_.try_emplace(pageID);
  // An entry stored while we read is newer than the file's image and stays.
  if (!inserted) freeFrames_.push_back(frame);
  if (inserted) {
    it->second.frame = frame;
    noteEntry(pageID, &it->second);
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
  // The hot path: a cached page's view from its slot alone.
  if (pageID < hot_.size()) {
    if (uint32_t& w = hot_[pageID]; w != 0) {
      w |= kHotRef;
      return {page::PageView{hotFrame(w), static_cast<uint8_t>(w & kHotMark)}, Error()};
    }
  }
  auto [e, err] = load(pageID);
  if (err) return {page::PageView{}, err};
  return {page::PageView{e->img(), e->checkedAs}, Error()};
}

// The hot word alone: a page that is not in a frame, or not cached, is left to the view.
void BufferPool::ExpectView(uint32_t pageID, uint32_t at, uint32_t len) const {
  if (pageID >= hot_.size()) return;
  const uint32_t w = hot_[pageID];
  if (w == 0) return;
  const uint8_t* img = hotFrame(w);
  __builtin_prefetch(img);
  if (at >= page::PageSize) return;
  const uint64_t end = std::min<uint64_t>(page::PageSize, uint64_t{at} + std::max<uint32_t>(len, 1));
  for (uint64_t off = at & ~63u; off < end; off += 64) __builtin_prefetch(img + off);
}

std::function<void()> BufferPool::markDirty(uint32_t pageID, pageEntry& e) {
  e.dirty = true;
  dirtyCount_++;
  dirtyIDs_.push_back(pageID);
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
    undo->old.assign(e->img() + offset, e->img() + offset + bytes.size());
    undo->wasDirty = e->dirty;
  }
  std::copy(bytes.begin(), bytes.end(), e->img() + offset);
  if (e->dirty) return {page::PageView{e->img(), e->checkedAs}, Error()};
  clean_--;
  std::function<void()> callback = markDirty(pageID, *e);
  if (!callback) return {page::PageView{e->img(), e->checkedAs}, Error()};
  callback();  // may commit, which moves the pool's buffers
  return ViewPage(pageID);
}

void BufferPool::Unpatch(uint32_t pageID, uint32_t offset, std::span<const uint8_t> old, bool wasDirty) {
  auto it = pages_.find(pageID);
  if (it == pages_.end() || offset > page::PageSize || old.size() > page::PageSize - offset) return;
  std::copy(old.begin(), old.end(), it->second.img() + offset);
  if (!wasDirty && it->second.dirty) {
    it->second.dirty = false;
    if (dirtyCount_ > 0) dirtyCount_--;
    markClean(pageID, it->second);
  }
}

void BufferPool::MarkChecked(uint32_t pageID, uint8_t kind) {
  if (pageID < direct_.size()) {
    if (pageEntry* e = direct_[pageID]; e != nullptr) {
      e->checkedAs = kind;
      if (hot_[pageID] != 0) hot_[pageID] = (hot_[pageID] & ~kHotMark) | kind;
      return;
    }
  }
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
    if (referencedOf(it->first, it->second)) {
      setReferenced(it->first, it->second, false);
      cleanOrder_.push_back(mention);
      continue;
    }
    release(it->second);
    noteEntry(it->first, nullptr);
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
  if (!e.data && e.frame == nullptr) e.frame = takeFrame();
  noteEntry(pageID, &e);
  // memmove: buf may be a view of this very entry.
  std::memmove(e.img(), buf.data(), page::PageSize);
  if (e.dirty) return;
  if (!inserted) clean_--;
  std::function<void()> callback = markDirty(pageID, e);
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
  auto collect = [&](std::unordered_map<uint32_t, pageEntry>::iterator it) {
    // The image goes as it is: a frame is lent to the commit, not copied.
    PageImage image = lendOut(it->second);
    if (it->second.checkedAs != 0) collectedMarks_[it->first] = {image.get(), it->second.checkedAs};
    out.push_back(DirtyPage{it->first, std::move(image)});
    noteEntry(it->first, nullptr);
    return pages_.erase(it);
  };
  // The pages dirtied since the last collection, not every entry of the pool: a commit's
  // cost follows what it writes, not the size of the table cached. An id listed twice, or
  // whose page went clean or was dropped since, finds no dirty entry.
  for (uint32_t id : dirtyIDs_) {
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.dirty) collect(it);
  }
  dirtyIDs_.clear();
  // Every way of dirtying an entry lists it; were one ever missed, the count shows it.
  if (out.size() < dirtyCount_) {
    for (auto it = pages_.begin(); it != pages_.end();) it = it->second.dirty ? collect(it) : std::next(it);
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
      takeBack(std::move(p.Image));
      continue;
    }
    if (!inserted) {
      clean_--;
      release(e);
    }
    if (p.Image.get_deleter().Lender() == this) {
      e.frame = p.Image.release()->data();
    } else if (p.Image.get_deleter().Lender() == nullptr) {
      e.data.reset(p.Image.release());
    } else {  // another pool's frame: a copy of it
      e.data = takeBuffer();
      std::memcpy(e.data->data(), p.Image->data(), page::PageSize);
      p.Image.reset();
    }
    e.checkedAs = 0;
    e.dirty = true;
    noteEntry(p.PageID, &e);
    dirtyCount_++;
    dirtyIDs_.push_back(p.PageID);
  }
  pages.clear();
}

void BufferPool::ReturnClean(std::vector<DirtyPage>&& pages) {
  for (DirtyPage& p : pages) {
    auto [it, inserted] = pages_.try_emplace(p.PageID);
    if (!inserted) {  // cached or stored again since: that entry stands
      takeBack(std::move(p.Image));
      continue;
    }
    uint8_t mark = 0;
    if (auto m = collectedMarks_.find(p.PageID); m != collectedMarks_.end()) {
      if (m->second.first == p.Image.get()) mark = m->second.second;
      collectedMarks_.erase(m);
    }
    if (p.Image.get_deleter().Lender() == this) {
      // The lent frame is the entry's again, as it is.
      it->second = pageEntry{nullptr, p.Image.release()->data(), false, mark, 0, true};
    } else {
      // Into a frame; the buffer is kept for the next commit.
      it->second = pageEntry{nullptr, takeFrame(), false, mark, 0, true};
      std::memcpy(it->second.frame, p.Image->data(), page::PageSize);
      takeBack(std::move(p.Image));
    }
    noteEntry(p.PageID, &it->second);
    markClean(p.PageID, it->second);
  }
  pages.clear();
  evictClean();
}

void BufferPool::ClearAll() {
  for (auto& [id, e] : pages_) release(e);
  pages_.clear();
  direct_.clear();
  hot_.clear();
  dirtyIDs_.clear();
  dirtyCount_ = 0;
  collectedMarks_.clear();
  cleanOrder_.clear();
  clean_ = 0;
}

void BufferPool::Drop(uint32_t pageID) {
  auto it = pages_.find(pageID);
  if (it == pages_.end()) return;
  if (!it->second.dirty) clean_--;
  release(it->second);
  noteEntry(pageID, nullptr);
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
    s.image = takeBuffer();
    std::memcpy(s.image->data(), it->second.img(), page::PageSize);
    return s;
  }
  // The next WritePage replaces the whole image: hand the old one over and leave a
  // scratch buffer in its place.
  s.image = takeOut(it->second);
  it->second.frame = takeFrame();
  noteEntry(pageID, &it->second);
  return s;
}

void BufferPool::Recycle(Snapshot&& s) { giveBack(std::move(s.image)); }

void BufferPool::Restore(Snapshot&& s) {
  auto it = pages_.find(s.pageID);
  // The dirty count follows the entry from what it is now to what the snapshot had: a
  // dirty page the statement dropped (freed as a leaf, say) comes back counted.
  const bool wasDirty = it != pages_.end() && it->second.dirty;
  const bool dirty = s.present && s.dirty;
  if (wasDirty && !dirty && dirtyCount_ > 0) dirtyCount_--;
  if (!wasDirty && dirty) dirtyCount_++;
  if (it != pages_.end()) {
    if (!it->second.dirty) clean_--;
    release(it->second);
    noteEntry(s.pageID, nullptr);
    pages_.erase(it);
  }
  if (!s.present) return;
  pageEntry& e =
      pages_.emplace(s.pageID, pageEntry{std::move(s.image), nullptr, s.dirty, s.checkedAs, 0, false}).first->second;
  noteEntry(s.pageID, &e);
  if (!s.dirty) markClean(s.pageID, e);
  if (s.dirty) dirtyIDs_.push_back(s.pageID);
}

size_t BufferPool::DirtyCount() {
  return dirtyCount_;
}

size_t BufferPool::Len() {
  return pages_.size();
}

}  // namespace vorn::pool
