// The buffer pool: the page cache between the page structures and the page file.
//
// A saved page stays in memory as a dirty entry until a commit collects it; a read is
// served from memory when the page is cached and from the file otherwise (and cached,
// clean). Every image that enters the pool through WritePage or leaves it through
// ReadPage is copied. The images live in frames of the pool's own memory, taken in
// chunks of huge pages where the system offers them (a random lookup over a large pool
// then costs no TLB miss per page), cut from one region of address space the pool
// reserves (so that a page's hot word can name its frame in 4 bytes). They are lent out
// as in-place views only (ViewPage, valid until the next call that changes the table); a commit gets each dirty image as a
// PageImage (CollectDirty lends it the image's frame itself, no copy; Redirty/ReturnClean
// take the frames back as they are, and a buffer from outside into a frame or as it is). Clean entries beyond `capacity` are
// evicted by CLOCK (second chance); dirty entries stay until collected.
//
// Eviction: the clean entries form a ring in the order they became clean. An entry used
// again while cached (read, viewed or patched) gets a reference mark; the hand evicts the
// first entry without one and clears the marks it passes, sending those entries round
// again. So pages used over and over (tree roots, chain pages, the newest data pages)
// stay, while pages a scan reads once leave first. A page read in from the file starts
// without the mark; a page a commit hands back clean starts with it (it was just used).
// The capacity is Options::bufferPoolCapacity (docs/buffer-pool.md).
//
// The pool takes no lock of its own: its only user, the page store, is called under the
// database's lock, which serialises every call (the threshold callback runs on the
// calling thread, after the pool's own work for that call is done).
#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::pool {

class BufferPool;

// How a PageImage lets its image go: a frame lent by a pool goes back to that pool's free
// frames (the pool must outlive the image), any other buffer is deleted. A buffer made
// with new (a std::unique_ptr<page::PageBuf>) converts to a PageImage of its own.
class ImageRelease {
 public:
  ImageRelease() = default;
  ImageRelease(std::default_delete<page::PageBuf>) {}  // NOLINT: a plain buffer converts
  void operator()(page::PageBuf* image) const;
  // The pool that lent the image's frame, or null for a buffer of its own.
  BufferPool* Lender() const { return lender_; }

 private:
  friend class BufferPool;
  explicit ImageRelease(BufferPool* lender) : lender_(lender) {}
  BufferPool* lender_ = nullptr;
};
// A page image out of the pool: a frame the pool lent (a commit's dirty pages) or a buffer.
using PageImage = std::unique_ptr<page::PageBuf, ImageRelease>;

// One collected dirty page: the image, out of the pool until handed back (never null).
struct DirtyPage {
  uint32_t PageID = 0;
  PageImage Image;
};

using DiskRead = std::function<Error(uint32_t, page::PageSpan)>;

// The pool only ever reads the file: dirty images leave it through CollectDirty, for a
// commit to write.
class BufferPool {
 public:
  BufferPool(uint32_t capacity, DiskRead diskRead);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Fills buf with the cached image, or reads it from the file and caches it clean.
  // A failed disk read caches nothing. A copy read from disk never replaces an entry
  // stored for the same page while the read ran; buf then receives that entry.
  Error ReadPage(uint32_t pageID, page::PageSpan buf);
  // Stores a copy of buf as the page's dirty image. It cannot fail (memory only), so it
  // has no error result: a free-list push through the pool needs none either. When this
  // write dirties a page and the count of newly dirtied pages reaches the threshold, the
  // callback runs on this thread, after the pool's own work, before WritePage returns.
  void WritePage(uint32_t pageID, page::ConstPageSpan buf);
  // threshold <= 0 or an empty callback disables the callback.
  void SetDirtyThreshold(int threshold, std::function<void()> onThreshold);
  // Moves every dirty entry out of the pool, each image as it is (in no defined order): a
  // frame is lent, not copied; the dirty count returns to 0. Until they are handed back
  // with Redirty or ReturnClean the pool does not hold these pages, so a read of one would
  // go to the file: the caller (a commit, under the database lock) reads none meanwhile.
  // A lent frame the caller drops instead goes back to the free frames.
  std::vector<DirtyPage> CollectDirty();
  // Hands collected pages back as dirty (a commit that failed before its commit point):
  // each becomes a dirty entry with the collected image, except that a page stored
  // meanwhile keeps its newer image.
  void Redirty(std::vector<DirtyPage>&& pages);
  // Hands collected pages back as clean entries once their images are in the file (a lent
  // frame becomes the entry's frame again, other buffers are copied into one). A page
  // that has an entry again meanwhile keeps it. Clean entries beyond the capacity are
  // evicted as usual. A page handed back in the very buffer the last CollectDirty took
  // keeps the checked mark it had then: a commit changes no byte of an image but
  // its checksum (bytes 1..3) and the bytes past its stored length (zeroed), which no
  // page check may depend on.
  void ReturnClean(std::vector<DirtyPage>&& pages);
  // Drops every entry, clean and dirty.
  void ClearAll();
  // Drops one entry.
  void Drop(uint32_t pageID);

  // The cached image in place (read from the file and cached clean when absent). The
  // pointer is valid until the next call that adds, replaces or drops an entry.
  std::pair<page::PageView, Error> ViewPage(uint32_t pageID);
  // Starts the header line and the lines of bytes [at, at + len) of a cached page's image
  // toward the processor's caches (HandleDb::ExpectView); no effect on any entry.
  void ExpectView(uint32_t pageID, uint32_t at, uint32_t len) const;
  // What a Patch replaced, for statement undo.
  struct PatchUndo {
    Bytes old;
    bool wasDirty = false;
  };
  // Copies bytes into the image at offset (reading the page in when absent) and marks it
  // dirty, with the threshold callback as WritePage; the image keeps its checked mark.
  // The range must lie inside the page. When undo is given it receives the bytes replaced.
  // Returns the image after the patch (and after the callback, which may commit).
  std::pair<page::PageView, Error> Patch(uint32_t pageID, uint32_t offset, std::span<const uint8_t> bytes,
                                         PatchUndo* undo);
  // Statement undo of a Patch: puts the old bytes back and the dirty flag as it was.
  void Unpatch(uint32_t pageID, uint32_t offset, std::span<const uint8_t> old, bool wasDirty);
  // Remembers that the cached image passed the checks of page kind `kind` (a page
  // structure may store more in the mark: the pool only keeps it with the image, and
  // drops it when the image is replaced whole).
  void MarkChecked(uint32_t pageID, uint8_t kind);

  // Exact state of one page's entry, for statement undo.
  struct Snapshot {
    uint32_t pageID = 0;
    bool present = false;
    bool dirty = false;
    uint8_t checkedAs = 0;
    std::unique_ptr<page::PageBuf> image;
  };
  // With overwrite, for a page that WritePage replaces next: the entry's image moves into
  // the snapshot instead of being copied, and the entry holds a scratch buffer until then.
  Snapshot Take(uint32_t pageID, bool overwrite = false);
  // Puts the entry back exactly as Take found it.
  void Restore(Snapshot&& s);
  // Takes a snapshot's image back as a spare buffer once the snapshot is not needed.
  void Recycle(Snapshot&& s);

  size_t DirtyCount();
  size_t Len();

 private:
  // An entry's image is a frame of the pool's own memory, or (handed back by statement
  // undo or a failed commit) a buffer that came from outside.
  struct pageEntry {
    std::unique_ptr<page::PageBuf> data;
    uint8_t* frame = nullptr;
    bool dirty = false;
    uint8_t checkedAs = 0;  // page kind whose checks the image passed; 0: unchecked
    uint64_t cleanSeq = 0;  // its latest mention in cleanOrder_ (while clean)
    bool referenced = false;  // used again since the hand last passed it
    uint8_t* img() const { return data ? data->data() : frame; }
  };
  // A free frame (PageSize bytes in a chunk of huge pages), the chunks grown as needed.
  uint8_t* takeFrame();
  // Gives the entry's image memory back (frame or buffer); the entry holds none after.
  void release(pageEntry& e);
  // The entry's image as a buffer of its own (a frame's copied out and freed).
  std::unique_ptr<page::PageBuf> takeOut(pageEntry& e);
  // The entry's image as it is, lent (a frame) or handed over (a buffer); the entry holds
  // none after.
  PageImage lendOut(pageEntry& e);
  // A lent frame back, or a buffer of the image's own kept as a spare.
  void takeBack(PageImage image);
  friend class ImageRelease;
  // The entry of a page, read from the file and cached clean when absent.
  std::pair<pageEntry*, Error> load(uint32_t pageID);
  // A buffer for a new entry: a spare one when there is one.
  std::unique_ptr<page::PageBuf> takeBuffer();
  // Counts an entry clean and mentions it at the back of cleanOrder_.
  void markClean(uint32_t pageID, pageEntry& e);
  // Keeps a buffer no entry needs any more as a spare (up to 64).
  void giveBack(std::unique_ptr<page::PageBuf> buf);
  // Evicts clean entries by CLOCK until room more fit within capacity_.
  void evictClean(size_t room = 0);
  // Marks an entry dirty; returns the threshold callback to run once the pool's own work is done.
  std::function<void()> markDirty(uint32_t pageID, pageEntry& e);
  // The pages made dirty since the last CollectDirty, in that order (an id may repeat, or
  // name a page clean or gone since): what CollectDirty looks at.
  std::vector<uint32_t> dirtyIDs_;

  std::unordered_map<uint32_t, pageEntry> pages_;
  // The entries again, indexed by page id (page ids are dense from 2 up), for the hot
  // lookup: one load instead of a hash chain's two or three cache misses. For every id
  // below its size it holds the entry's address or null; ids from kDirectIDs on (a file
  // of 64 GiB) go through the map alone.
  // Beside it, for the same ids, one 4-byte word per page with what a view needs: the
  // image's checked mark in bits 0..7, the entry's reference mark in bit 8, and from bit 9
  // the number of the entry's frame in the pool's frame region, plus one; 0 when the page
  // has no entry or its image is not in a frame of the region (then the entry answers). A
  // view of a cached page thus reads one word of an array of 4 bytes per page (about
  // 260 KiB at 20M rows) instead of the entry: one cache miss fewer per page at a gigabyte
  // of pages, and an array half the size the frame's address itself would need.
  static constexpr uint32_t kDirectIDs = 1u << 22;
  static constexpr uint32_t kHotMark = 0xFF;
  static constexpr uint32_t kHotRef = 0x100;
  static constexpr uint32_t kHotFrameShift = 9;
  std::vector<pageEntry*> direct_;
  std::vector<uint32_t> hot_;
  // The frame region: address space reserved once, from which the chunks are taken in
  // turn while it lasts (a chunk beyond it comes from the heap, its pages without hot
  // words). Frame n of the region is at regionBase_ + n * PageSize.
  uint8_t* regionBase_ = nullptr;
  const uint8_t* hotBase_ = nullptr;  // regionBase_ - PageSize: where frame number 0 + 1 points
  static constexpr uint32_t kPageShift = std::countr_zero(page::PageSize);
  size_t regionFrames_ = 0;  // frames the region has room for
  size_t regionUsed_ = 0;    // frames of it handed to chunks
  void* regionMap_ = nullptr;  // the mapping as made (the base is aligned inside it)
  size_t regionMapBytes_ = 0;
  // The frame's address of a nonzero hot word, and the hot word's frame part for a frame
  // (0 when the frame is not in the region). The part is the frame's number plus one,
  // shifted: the address is the masked word shifted on to a page's size, from a base one
  // frame before the region's, so that a view decodes it with a mask, a shift and an add.
  static_assert(page::PageSize >> kHotFrameShift << kHotFrameShift == page::PageSize, "frames are a shift of the mark bits");
  const uint8_t* hotFrame(uint32_t w) const {
    return hotBase_ + (static_cast<size_t>(w & ~(kHotMark | kHotRef)) << (kPageShift - kHotFrameShift));
  }
  uint32_t hotFramePart(const uint8_t* frame) const;
  // A chunk of frames from the region, or nullptr when it has no room for it.
  void* regionChunk(size_t frames);
  bool inRegion(const void* p) const {
    return regionBase_ != nullptr && p >= regionBase_ && p < regionBase_ + regionFrames_ * page::PageSize;
  }
  // States the slots of a page from its entry (nullptr: no entry) after the entry was made
  // or its image or mark changed; a slot that already named the entry keeps its reference
  // mark, a new one takes the entry's.
  void noteEntry(uint32_t pageID, pageEntry* e);
  // The reference mark of an entry (kept in its hot word while it has one), and setting it.
  bool referencedOf(uint32_t pageID, const pageEntry& e) const;
  void setReferenced(uint32_t pageID, pageEntry& e, bool ref);
  // The CLOCK ring of eviction candidates, the hand at the front: (page id, cleanSeq when
  // mentioned); a mention whose entry has another cleanSeq, or is dirty or gone, is stale.
  std::deque<std::pair<uint32_t, uint64_t>> cleanOrder_;
  uint64_t cleanSeq_ = 0;
  size_t clean_ = 0;                 // number of clean entries
  size_t capacity_;
  int dirtyThreshold_ = 0;
  std::function<void()> onThreshold_;
  size_t dirtyCount_ = 0;
  std::vector<std::unique_ptr<page::PageBuf>> spare_;  // buffers of dropped entries, reused
  std::vector<void*> chunks_;         // frame memory, freed with the pool
  // The chunk the pool takes next, once the pool has grown past its first chunks: a thread
  // of its own touches its pages meanwhile, so that the system's work of supplying fresh
  // memory (zeroing each huge page as it is first written) is not done on the thread that
  // fills frames. Joined before the chunk is used and before the pool goes.
  struct Spare {
    void* mem = nullptr;
    size_t frames = 0;
    std::thread toucher;
  };
  Spare next_;
  // The frames of the pool's chunk i (from 0), and a chunk of frames of the pool's own memory,
  // from the region while it lasts (throws std::bad_alloc when there is none).
  static size_t chunkFrames(size_t i);
  void* newChunk(size_t frames);
  // Gives a chunk back: a chunk of the heap is freed, the region's stay until the pool goes.
  void freeChunk(void* c) const;
  // Starts touching a chunk for the one after the current (nothing when it cannot).
  void prepareNext(size_t frames);
  std::vector<uint8_t*> freeFrames_;  // frames no entry holds
  // The checked marks of the pages the last CollectDirty took, with their buffers, for
  // ReturnClean.
  std::unordered_map<uint32_t, std::pair<const page::PageBuf*, uint8_t>> collectedMarks_;
  DiskRead diskRead_;
};

}  // namespace vorn::pool
