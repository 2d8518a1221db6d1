#include "storage/page_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "storage/page_checksum.h"
#include "storage/wal_writer.h"
#include "storage/wal_recovery.h"
#include "common/byte_order.h"
#include "platform/crc32.h"

namespace vorn::core {

// A commit past its commit point (its log is durable and named by the header) whose
// home writes or final header write failed. Until it is finished, the next commit may
// not start: the header on disk still names its log.
struct PageStore::Pending {
  std::unique_ptr<WALWriter> writer;
};

namespace {

inline const Error errInStatement = Error::Named("commit inside a statement", ErrorKind::InvalidArgument);
inline const Error errHomeOwed =
    Error::Named("the last commit's pages could not be written home; the next open writes them from its log", ErrorKind::IO);

// The recorded page images (the header's left out), moved out of the writer.
std::vector<pool::DirtyPage> releasePages(WALWriter& w) {
  std::vector<pool::DirtyPage> out;
  for (walEntry& e : w.Release()) {
    if (e.pageID != 0) out.push_back(pool::DirtyPage{e.pageID, std::move(e.image)});
  }
  return out;
}

// Copies of the recorded page images, for the pool while the writer keeps its own.
std::vector<pool::DirtyPage> copyPages(const WALWriter& w) {
  std::vector<pool::DirtyPage> out;
  for (const walEntry& e : w.Entries()) {
    if (e.pageID != 0) out.push_back(pool::DirtyPage{e.pageID, std::make_unique<page::PageBuf>(*e.image)});
  }
  return out;
}

}  // namespace

std::pair<std::unique_ptr<PageStore>, Error> PageStore::Open(const std::string& path,
                                                             const StoreOptions& opts) {
  platform::FileSystem& fs = opts.fs ? *opts.fs : platform::DefaultFileSystem();
  bool created = false;
  auto [file, err] = PageFile::Open(path, fs, opts.readOnly, &created);
  if (err) return {nullptr, err};
  std::unique_ptr<PageStore> s(new PageStore());
  s->file_ = std::move(file);
  s->readOnly_ = opts.readOnly;
  s->checkpointLogPages_ = opts.checkpointLogPages;

  // The file is given up on the first error, which is the one reported: a refused open
  // writes nothing.
  auto fail = [&s](Error e) -> std::pair<std::unique_ptr<PageStore>, Error> {
    s->file_->Abandon();
    s->closed_ = true;
    return {nullptr, e};
  };
  auto [size, serr] = s->file_->Size();
  if (serr) return fail(serr);
  if (size == 0 && !opts.readOnly) {
    auto [h, herr] = newHeader("vorn");
    if (herr) return fail(herr);
    h.SlotFormat = SlotChecked;
    h.SlotSequence = 1;
    if (Error e = s->file_->WriteSlot(0, h)) return fail(e);
    // The pages the header counts must exist, as every commit makes them: a file left at
    // the header alone (the process ended before its first commit or close) would read as
    // one whose header runs past its end.
    if (Error e = s->extendTo(PageOffset(h.NextFreePage))) return fail(e);
    if (Error e = s->file_->Sync()) return fail(e);
    // A new file's name must be as durable as its first header, whether this open made
    // the file or found it empty (the open that made it failed before its header).
    if (Error e = fs.SyncDir(path)) return fail(e);
    s->isNew_ = true;
    s->header_ = s->committed_ = h.Settled();
    s->seq_ = 1;
  } else {
    if (size < page::PageSize4K) return fail(ErrShortFile);
    auto [st, rerr] = RecoverState(*s->file_, opts.readOnly);
    if (rerr) return fail(rerr);
    s->header_ = s->committed_ = st.header;
    // The promise that every page carries its mark holds while only this version's
    // headers were written: a header of an earlier version means pages of its writing
    // may lie in the file, and the promise is dropped for good.
    if (!st.checked) s->header_.GlobalFlags = s->committed_.GlobalFlags &= ~FlagEveryPageMarked;
    s->newest_ = st.slot;
    s->newestNamesLog_ = st.namesLog;
    s->seq_ = st.sequence;
    if (st.namesLog) s->avoid_.assign(1, {st.logFirst, st.logEnd});
    // A checksummed slot's log is its commit's (verified); the log a header of an earlier
    // version is left naming belongs to no commit, and nothing of it went home.
    if (st.namesLog && st.checked) s->newestLog_ = {st.logFirst, st.logEnd};
    if (opts.readOnly) {
      std::map<uint32_t, Bytes> overlay;
      for (recoveryEntry& e : st.replay) overlay[e.pageID] = std::move(e.data);
      s->file_->SetOverlay(std::move(overlay));
    } else {
      // Replayed images are made durable before anything else is written: the next
      // commit replaces the other slot, whose log may be among those replayed.
      for (const recoveryEntry& e : st.replay) {
        if (Error werr = s->file_->WritePageDirect(e.pageID, page::ConstPageSpan(e.data.data(), page::PageSize)))
          return fail(werr);
      }
      if (!st.replay.empty()) {
        if (Error e = s->file_->Sync()) return fail(e);
      }
      // A file that never got past the header of the open that made it may have lost that
      // open before its name was made durable (it failed, or the process ended): the name
      // is made durable here, before a commit can count on it.
      if (st.checked && st.sequence <= 1) {
        if (Error e = fs.SyncDir(path)) return fail(e);
      }
    }
  }
  s->file_->RequireMarks((s->header_.GlobalFlags & FlagEveryPageMarked) != 0);
  s->file_->InitBufferPool(opts.poolCapacity);
  s->buildHandle();
  return {std::move(s), Error()};
}

PageStore::~PageStore() {
  if (!closed_ && file_) {
    // Uncommitted changes are dropped: nothing reaches the file outside a commit. Close()
    // is the way to see a close's error; a destructor has no one to report to.
    file_->Abandon();
  }
}

bool PageStore::validID(uint32_t pageID) const {
  return pageID >= FirstAllocatablePage && pageID < header_.NextFreePage;
}

namespace {
constexpr size_t kTouchedListMax = 32;  // past this many pages a statement keeps a set
}  // namespace

bool PageStore::stmtTouchedHas(uint32_t id) const {
  if (stmtTouched_.size() <= kTouchedListMax) {
    return std::find(stmtTouched_.begin(), stmtTouched_.end(), id) != stmtTouched_.end();
  }
  return stmtTouchedSet_.count(id) != 0;
}

void PageStore::stmtTouchedAdd(uint32_t id) {
  stmtTouched_.push_back(id);
  if (stmtTouched_.size() == kTouchedListMax + 1) {
    stmtTouchedSet_.insert(stmtTouched_.begin(), stmtTouched_.end());
  } else if (stmtTouched_.size() > kTouchedListMax + 1) {
    stmtTouchedSet_.insert(id);
  }
}

void PageStore::touch(uint32_t pageID, bool overwrite) {
  if (!inStatement_ && !inTxn_) return;
  if (inStatement_) {
    if (stmtTouchedHas(pageID)) return;
    stmtTouchedAdd(pageID);
  }
  // Inside a transaction the first snapshot of a page serves the transaction; a later
  // statement that changes the page again needs its own.
  bool stmtOnly = false;
  if (inTxn_) stmtOnly = !txnSnapshot_.insert(pageID).second;
  if (stmtOnly && !inStatement_) return;
  // A page saved or freed next is replaced whole, so its old image can move into the
  // snapshot without a copy.
  stmtUndo_.push_back(Undo{file_->Pool()->Take(pageID, overwrite), 0, 0, 0, 0, false, stmtOnly});
}

void PageStore::buildHandle() {
  handle_.ReadPage = [this](uint32_t id, page::PageSpan buf) -> Error {
    if (!validID(id)) return Error::Corrupt(id, "page id out of range");
    return file_->ReadPage(id, buf);
  };
  handle_.SavePage = [this](uint32_t id, page::ConstPageSpan buf) -> Error {
    if (!validID(id)) return Error::Corrupt(id, "page id out of range");
    if (id == top_.id) top_ = {};  // a trunk is read anew after a save by anyone else
    touch(id, true);
    return file_->WritePage(id, buf);
  };
  handle_.ViewPage = [this](uint32_t id) -> std::pair<page::PageView, Error> {
    if (!validID(id)) return {page::PageView{}, Error::Corrupt(id, "page id out of range")};
    return file_->Pool()->ViewPage(id);
  };
  handle_.PatchPage = [this](uint32_t id, uint32_t offset,
                            std::span<const uint8_t> bytes) -> std::pair<page::PageView, Error> {
    if (!validID(id)) return {page::PageView{}, Error::Corrupt(id, "page id out of range")};
    if (offset > page::PageSize || bytes.size() > page::PageSize - offset) {
      return {page::PageView{}, Error::Corrupt(id, "write past the end of the page")};
    }
    // A page already snapshot whole in this statement (or, outside one, in the
    // transaction) needs no range of its own.
    const bool txnHas = inTxn_ && txnSnapshot_.count(id) != 0;
    if ((!inStatement_ && !inTxn_) || (!inStatement_ && txnHas) ||
        (inStatement_ && stmtTouchedHas(id))) {
      return file_->Pool()->Patch(id, offset, bytes, nullptr);
    }
    auto res = file_->Pool()->Patch(id, offset, bytes, &patchScratch_);
    if (!res.second) {
      const Bytes& old = patchScratch_.old;
      stmtUndo_.push_back(Undo{{}, id, offset, stmtUndoBytes_.size(), static_cast<uint32_t>(old.size()),
                               patchScratch_.wasDirty, txnHas});
      stmtUndoBytes_.insert(stmtUndoBytes_.end(), old.begin(), old.end());
    }
    return res;
  };
  handle_.MarkChecked = [this](uint32_t id, uint8_t kind) { file_->Pool()->MarkChecked(id, kind); };
  handle_.ExpectView = [this](uint32_t id, uint32_t at, uint32_t len) { file_->Pool()->ExpectView(id, at, len); };
  handle_.NewPage = [this]() -> uint32_t {
    inAllocator_ = true;
    const uint32_t id = allocate();
    allocated_.insert(id);
    if (inStatement_ || inTxn_) stmtAllocated_.push_back(id);
    inAllocator_ = false;
    if (deferred_ && !inStatement_ && !inTxn_) runDeferred();
    return id;
  };
  handle_.FreePage = [this](uint32_t id) {
    inAllocator_ = true;
    release(id);
    inAllocator_ = false;
    if (deferred_ && !inStatement_ && !inTxn_) runDeferred();
  };
}

// Reads the top trunk into top_ unless it is known already; false when the list is empty
// or its top trunk is damage (which the allocator then leaves alone).
bool PageStore::readTop() {
  const uint32_t head = header_.FreePageStart;
  if (head != 0 && top_.id == head) return true;
  top_ = {};
  if (head == 0 || !validID(head)) return false;
  auto [view, err] = viewTrunk(head);
  if (err || view.data == nullptr) return false;
  page::ConstPageSpan img(view.data, page::PageSize);
  auto [t, perr] = ParseFreeTrunk(img, head, header_.NextFreePage);
  if (perr) return false;
  top_ = {head, t.link, t.count, util::LoadBE32(img, 8)};
  return true;
}

std::pair<page::PageView, Error> PageStore::viewTrunk(uint32_t id) {
  auto [view, err] = file_->Pool()->ViewPage(id);
  if (!err.IsCorrupt()) return {view, err};
  auto img = std::make_unique<page::PageBuf>();
  if (Error rerr = file_->ReadPageRaw(id, *img)) return {page::PageView{}, rerr};
  if (ParseFreeTrunk(*img, id, header_.NextFreePage).second) return {page::PageView{}, err};
  pool::BufferPool::Snapshot s;
  s.pageID = id;
  s.present = true;
  s.image = std::move(img);
  file_->Pool()->Restore(std::move(s));
  return file_->Pool()->ViewPage(id);
}

Error PageStore::ReadTrunk(uint32_t id, page::PageSpan buf) {
  if (!validID(id)) return Error::Corrupt(id, "page id out of range");
  auto [view, err] = viewTrunk(id);
  if (err) return err;
  std::copy_n(view.data, page::PageSize, buf.begin());
  return Error();
}

// Trunks a commit changed lie at the top of the list, above every trunk it left alone
// (pushes and pops happen at the top), so the walk from the top follows links through
// dirty pages and stops at the first clean one.
std::vector<uint32_t> PageStore::dirtyTrunks(const std::vector<pool::DirtyPage>& dirty) const {
  std::vector<uint32_t> trunks;
  for (uint32_t p = header_.FreePageStart; p != 0 && trunks.size() < dirty.size();) {
    auto it = std::lower_bound(dirty.begin(), dirty.end(), p, [](const auto& d, uint32_t id) { return d.PageID < id; });
    if (it == dirty.end() || it->PageID != p) break;
    trunks.push_back(p);
    p = util::LoadBE32(*it->Image, 0);
  }
  return trunks;
}

// Walks the trunks from the top, gathering every trunk and leaf, up to the first damage
// (past which the allocator never goes). A list of earlier versions is a trunk per page,
// so its walk reads every free page once.
void PageStore::knowFreeSet() {
  if (freeSetKnown_) return;
  freeSet_.clear();
  freeSetKnown_ = true;
  for (uint32_t p = header_.FreePageStart; p != 0 && validID(p) && freeSet_.insert(p).second;) {
    auto [view, err] = viewTrunk(p);
    if (err || view.data == nullptr) return;
    page::ConstPageSpan img(view.data, page::PageSize);
    auto [t, perr] = ParseFreeTrunk(img, p, header_.NextFreePage);
    if (perr) return;
    for (uint32_t i = 0; i < t.count; i++) freeSet_.insert(t.Leaf(img, i));
    p = t.link;
  }
}

// Drops a page's entry from the pool, dirty or clean, keeping the pool's dirty count.
void PageStore::forgetPage(uint32_t id) {
  pool::BufferPool::Snapshot absent;
  absent.pageID = id;
  file_->Pool()->Restore(std::move(absent));
}

// The top trunk's last leaf, else the top trunk itself, else NextFreePage. A damaged top
// trunk is left alone: allocation has no error result (the page handle's NewPage has
// none), and a fresh id is always safe.
uint32_t PageStore::allocate() {
  if (readTop()) {
    const uint32_t head = top_.id;
    if (top_.count == 0) {
      header_.FreePageStart = top_.link;
      if (header_.FreePageCount > 0) header_.FreePageCount--;
      if (freeSetKnown_) freeSet_.erase(head);
      top_ = {};
      touch(head, false);
      return head;
    }
    auto [view, err] = viewTrunk(head);
    if (!err && view.data != nullptr) {
      page::ConstPageSpan img(view.data, page::PageSize);
      const uint32_t n = top_.count - 1;
      const uint32_t leaf = util::LoadBE32(img, TrunkLeavesOff + 4 * n);
      const uint32_t crc = n == 0 ? 0 : platform::Crc32(img.subspan(TrunkLeavesOff, 4 * n));
      std::array<uint8_t, 8> fields{};
      if (n != 0) {
        util::StoreBE32(fields, 0, n);
        util::StoreBE32(fields, 4, crc);
      }
      const std::array<uint8_t, 4> none{};
      // The view ends with the first patch; both patch a page the pool holds.
      if (!handle_.PatchPage(head, TrunkLeavesOff + 4 * n, none).second &&
          !handle_.PatchPage(head, 4, fields).second) {
        top_.count = n;
        top_.crc = crc;
        if (header_.FreePageCount > 0) header_.FreePageCount--;
        if (freeSetKnown_) freeSet_.erase(leaf);
        // The leaf holds what it held when it was freed: it starts as zeros, so that no
        // reader meets its old image (nor the pool's mark that the image was checked).
        // The zeros are written before the snapshot, so that a rollback leaves them too:
        // a page a rolled-back statement had taken must not read as the page it was
        // before it was freed (a chain's directory may still name it, and checks it by
        // its image).
        static const page::PageBuf zero{};
        file_->Pool()->WritePage(leaf, zero);
        touch(leaf, false);
        return leaf;
      }
      top_ = {};
    }
  }
  const uint32_t id = header_.NextFreePage++;
  touch(id, false);
  return id;
}

// Adds the page as a leaf of the top trunk without writing it, or, when the list is
// empty, its top trunk damaged or full, makes it the new top trunk. Ids never handed
// out, and pages on the list already, are left alone: a second push would hand a page
// out twice.
void PageStore::release(uint32_t id) {
  if (!validID(id) || id == header_.FreePageStart) return;
  const bool fresh = allocated_.erase(id) != 0;
  if (!fresh || freeSetKnown_) {
    knowFreeSet();
    if (freeSet_.count(id) != 0) return;
  }
  if (readTop() && top_.count < TrunkMaxLeaves) {
    const uint32_t head = top_.id, n = top_.count;
    std::array<uint8_t, 4> leaf{};
    util::StoreBE32(leaf, 0, id);
    const uint32_t crc = platform::Crc32Extend(top_.crc, leaf);
    std::array<uint8_t, 8> fields{};
    util::StoreBE32(fields, 0, n + 1);
    util::StoreBE32(fields, 4, crc);
    if (!handle_.PatchPage(head, TrunkLeavesOff + 4 * n, leaf).second) {
      if (!handle_.PatchPage(head, 4, fields).second) {
        top_.count = n + 1;
        top_.crc = crc;
        header_.FreePageCount++;
        if (freeSetKnown_) freeSet_.insert(id);
        // Nothing is written to the leaf; its image in the pool (dirty or not) goes.
        touch(id, true);
        forgetPage(id);
        return;
      }
      handle_.PatchPage(head, TrunkLeavesOff + 4 * n, std::array<uint8_t, 4>{});
    }
    top_ = {};
  }
  const uint32_t below = header_.FreePageStart;
  touch(id, true);
  // The trunk image goes to the pool, whose WritePage cannot fail: the push always
  // follows a stored link.
  page::PageBuf image;
  FreedPageImage(image, below);
  file_->Pool()->WritePage(id, image);
  header_.PushFree(id);
  top_ = {id, below, 0, 0};
  if (freeSetKnown_) freeSet_.insert(id);
}

void PageStore::SetDirtyThreshold(uint32_t n, std::function<void()> onThreshold) {
  onThreshold_ = std::move(onThreshold);
  file_->SetDirtyThreshold(static_cast<int>(n), [this] {
    if (inStatement_ || inTxn_ || inAllocator_) {
      deferred_ = true;
    } else if (onThreshold_) {
      onThreshold_();
    }
  });
}

void PageStore::BeginStatement() {
  inStatement_ = true;
  stmtTouchedClear();
  if (inTxn_) {
    // A savepoint inside the transaction: its undo is what follows the marks.
    stmtAlloc_ = {header_.NextFreePage, header_.FreePageStart, header_.FreePageCount};
    stmtUndoMark_ = stmtUndo_.size();
    stmtBytesMark_ = stmtUndoBytes_.size();
    stmtAllocMark_ = stmtAllocated_.size();
    return;
  }
  deferred_ = false;
  stmtAlloc_ = {header_.NextFreePage, header_.FreePageStart, header_.FreePageCount};
  stmtUndo_.clear();
  stmtUndoBytes_.clear();
  stmtAllocated_.clear();
  stmtUndoMark_ = stmtBytesMark_ = stmtAllocMark_ = 0;
}

void PageStore::runDeferred() {
  inStatement_ = false;
  for (Undo& u : stmtUndo_) file_->Pool()->Recycle(std::move(u.snapshot));
  stmtUndo_.clear();
  stmtUndoBytes_.clear();
  stmtTouchedClear();
  if (deferred_) {
    deferred_ = false;
    if (onThreshold_) onThreshold_();
  }
}

Error PageStore::EndStatement() {
  if (!inTxn_) {
    runDeferred();
    return Error();
  }
  if (txnLimit_ != 0 && file_->Pool()->DirtyCount() > txnLimit_) {
    RollbackStatement();
    return ErrTransactionTooLarge;
  }
  // What only this statement needed goes; the transaction's own entries stay.
  size_t out = stmtUndoMark_;
  for (size_t i = stmtUndoMark_; i < stmtUndo_.size(); i++) {
    if (stmtUndo_[i].stmtOnly) {
      if (stmtUndo_[i].patchedPage == 0) file_->Pool()->Recycle(std::move(stmtUndo_[i].snapshot));
      continue;
    }
    if (out != i) stmtUndo_[out] = std::move(stmtUndo_[i]);
    out++;
  }
  stmtUndo_.resize(out);
  inStatement_ = false;
  stmtTouchedClear();
  return Error();
}

// Puts back, newest first, what the undo entries from mark on recorded, and drops them.
// A page patched and later saved whole gets its snapshot (which holds the patch) back
// before the patch is undone.
void PageStore::undoDownTo(size_t mark, bool forgetSnapshots) {
  for (size_t i = stmtUndo_.size(); i-- > mark;) {
    Undo& u = stmtUndo_[i];
    if (u.patchedPage == 0) {
      // A transaction's first snapshot of a page, put back by a statement's rollback,
      // leaves the page as the transaction found it: a later change snapshots it anew.
      if (forgetSnapshots && !u.stmtOnly) txnSnapshot_.erase(u.snapshot.pageID);
      file_->Pool()->Restore(std::move(u.snapshot));
    } else {
      file_->Pool()->Unpatch(u.patchedPage, u.offset,
                             std::span<const uint8_t>(stmtUndoBytes_).subspan(u.oldAt, u.oldLen), u.wasDirty);
    }
  }
  stmtUndo_.resize(mark);
}

void PageStore::RollbackStatement() {
  if (inTxn_) {
    undoDownTo(stmtUndoMark_, true);
    stmtUndoBytes_.resize(stmtBytesMark_);
    for (size_t i = stmtAllocMark_; i < stmtAllocated_.size(); i++) allocated_.erase(stmtAllocated_[i]);
    stmtAllocated_.resize(stmtAllocMark_);
    header_.NextFreePage = stmtAlloc_.nextFreePage;
    header_.FreePageStart = stmtAlloc_.freePageStart;
    header_.FreePageCount = stmtAlloc_.freePageCount;
    forgetFreeList();
    inStatement_ = false;
    stmtTouchedClear();
    return;
  }
  undoDownTo(0, false);
  for (uint32_t id : stmtAllocated_) allocated_.erase(id);
  header_.NextFreePage = stmtAlloc_.nextFreePage;
  header_.FreePageStart = stmtAlloc_.freePageStart;
  header_.FreePageCount = stmtAlloc_.freePageCount;
  forgetFreeList();
  runDeferred();
}

void PageStore::BeginTransaction() {
  inTxn_ = true;
  deferred_ = false;
  txnAlloc_ = {header_.NextFreePage, header_.FreePageStart, header_.FreePageCount};
  stmtUndo_.clear();
  stmtUndoBytes_.clear();
  stmtAllocated_.clear();
  stmtTouchedClear();
  txnSnapshot_.clear();
}

void PageStore::EndTransaction() {
  inTxn_ = false;
  txnSnapshot_.clear();
  stmtAllocated_.clear();
  // The caller commits next; a deferred threshold commit would only come first.
  deferred_ = false;
  runDeferred();
}

void PageStore::RollbackTransaction() {
  inStatement_ = false;
  undoDownTo(0, false);
  for (uint32_t id : stmtAllocated_) allocated_.erase(id);
  stmtAllocated_.clear();
  header_.NextFreePage = txnAlloc_.nextFreePage;
  header_.FreePageStart = txnAlloc_.freePageStart;
  header_.FreePageCount = txnAlloc_.freePageCount;
  forgetFreeList();
  inTxn_ = false;
  txnSnapshot_.clear();
  runDeferred();
}

Error PageStore::Commit() {
  if (closed_) return Error::FromErrno(EINVAL);
  if (inStatement_ || inTxn_) return errInStatement;
  return commitLocked();
}

Error PageStore::finishPending() {
  if (Error err = pending_->writer->WriteHome(*file_, platform::SyncDue::Later)) return err;
  pending_.reset();
  return Error();
}

// The commit protocol (docs/durability.md):
//   1. pages new since the last commit go home, each vouched for by a checksum entry of
//      the log; 2. the log of the other pages goes to fresh pages past every page either
//      state uses, and past any log a durable slot may still name; 3. the new header,
//      naming the log with its page count and checksum, goes to the slot that does not
//      hold the last committed state; 4. sync: the commit point; 5. the logged images home.
// A power cut before 4 completes leaves the previous slot, its log and every page it
// reads intact, and the new slot either torn or naming a log or early page that fails
// its checksum: recovery takes the previous slot. After it, recovery takes the new slot
// and replays its log. The home writes of 5 become durable with the next commit's sync,
// before which the new slot is the only one that could be replaced.
Error PageStore::commitLocked() {
  if (readOnly_) return ErrReadOnly;
  if (homeInDoubt_) {
    if (Error err = rewriteNewestLogHome()) return err;
    homeInDoubt_ = false;  // this commit point's sync makes them durable, or doubts them again
  }
  if (pending_) {
    if (Error err = finishPending()) return err;
  }
  std::vector<pool::DirtyPage> dirty = file_->CollectDirty();
  if (dirty.empty() && header_ == committed_) return Error();
  std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return a.PageID < b.PageID; });

  const uint64_t txn = header_.NextTxnID;
  header_.NextTxnID++;
  const HeaderPage next = header_;

  // The writers take the pool's own frames over, lent (pool::PageImage): no copy of the
  // dirty pages is made. They go back to the pool clean once written home, or dirty on a
  // failure. (Pending writes hold lent frames: pending_ is destroyed before file_.)
  //
  // Pages the last committed state does not have (at or past its NextFreePage) are read
  // by nobody until a durable slot names them, so they go home before the commit point
  // instead of into the log, and the log carries their checksums: a commit point whose
  // sync kept the slot but lost one of them fails verification like a torn log. A page
  // inside a log region a slot on disk may still name is logged as usual, since writing
  // it early could tear that log.
  auto writer = std::make_unique<WALWriter>(txn, LogLayout::Packed);
  auto early = std::make_unique<WALWriter>(txn);
  auto avoided = [this](uint32_t id) {
    return std::any_of(avoid_.begin(), avoid_.end(), [id](auto r) { return id >= r.first && id < r.second; });
  };
  uint32_t maxID = 0;
  const std::vector<uint32_t> trunks = dirtyTrunks(dirty);
  for (pool::DirtyPage& d : dirty) {
    maxID = std::max(maxID, d.PageID);
    // A logged image comes back from recovery as its stored bytes followed by zeros; the
    // bytes past them (left by a node whose entries moved out, say) are cleared here, so
    // the image written home, its checksum and the one recovery rebuilds are the same.
    const uint32_t stored = StoredLength(*d.Image, d.PageID);
    std::fill(d.Image->begin() + stored, d.Image->end(), uint8_t{0});
    const bool trunk = std::find(trunks.begin(), trunks.end(), d.PageID) != trunks.end();
    const uint32_t imageCRC = trunk ? page::ImageChecksum(*d.Image) : page::StampChecksum(*d.Image);
    if (d.PageID >= committed_.NextFreePage && !avoided(d.PageID)) {
      writer->RecordChecksum(d.PageID, imageCRC);
      early->RecordPage(d.PageID, std::move(d.Image));
    } else {
      writer->RecordPage(d.PageID, std::move(d.Image));
    }
  }
  dirty.clear();

  auto failBefore = [&](Error err) {
    header_.NextTxnID = txn;
    file_->Pool()->Redirty(releasePages(*writer));
    file_->Pool()->Redirty(releasePages(*early));
    return err;
  };
  // Made durable by the commit point's sync, a few writes from here.
  if (Error err = early->WriteHome(*file_, platform::SyncDue::Next)) return failBefore(err);

  const uint32_t count = writer->LogPageCount();
  // Past every page either state uses, and past a gap as long as the pages this commit
  // added (and a quarter more, at most a checkpoint's worth): the next commit's new pages
  // start at the new NextFreePage, and those that fell in this log's region would have to
  // be logged, since the previous slot names it until their commit point. Without the gap
  // the logs of an ingest grow commit after commit, each catching more of the next
  // commit's new pages, until every page is written twice.
  const uint32_t added = next.NextFreePage > committed_.NextFreePage ? next.NextFreePage - committed_.NextFreePage : 0;
  const uint32_t past = std::max({committed_.NextFreePage, header_.NextFreePage, maxID + 1});
  // (No gap that would run the ids out.)
  const auto gap = static_cast<uint32_t>(
      std::min({uint64_t{added} + added / 4, uint64_t{checkpointLogPages_}, uint64_t{UINT32_MAX - past}}));
  uint32_t start = past + gap;
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [a, b] : avoid_) {
      if (start < b && a < start + count) {
        start = b;
        moved = true;
      }
    }
  }
  HeaderPage slot = next;
  slot.SlotFormat = SlotChecked;
  slot.SlotSequence = seq_ + 1;
  if (count > 0) {
    for (uint32_t k = 0; k < count; k++) file_->Pool()->Drop(start + k);
    uint32_t logCRC = 0;
    if (Error err = writer->WriteLog(*file_, start, true, nullptr, &logCRC)) return failBefore(err);
    slot.FirstWALPage = start;
    slot.LastWALPage = start + count - 1;
    slot.LogPages = count;
    slot.LogChecksum = logCRC;
    // From this write on a slot on disk may name the region, durable or not.
    avoid_.push_back({start, start + count});
  }
  // Every page the new state counts must exist, even one allocated and never saved.
  if (Error err = extendTo(PageOffset(next.NextFreePage))) return failBefore(err);
  const int target = 1 - newest_;
  seq_++;
  if (Error err = file_->WriteSlot(target, slot)) return failBefore(err);
  if (Error err = file_->Sync()) {
    homeInDoubt_ = true;
    return failBefore(spoilSlot(target, err));
  }

  // Committed: the slot is durable, and with it the log and the early pages.
  newest_ = target;
  newestNamesLog_ = count > 0;
  newestLog_ = count > 0 ? std::pair<uint32_t, uint32_t>{start, start + count} : std::pair<uint32_t, uint32_t>{0, 0};
  if (count > 0) {
    avoid_.assign(1, {start, start + count});
  } else {
    avoid_.clear();
  }
  committed_ = next;
  allocated_.clear();
  file_->Pool()->ReturnClean(releasePages(*early));
  // The images go home; they are clean in the pool from here on (a clean entry equals
  // the file). A failure leaves them pending: the next commit writes them first.
  // Due at the next commit's sync, or at once when this commit is checkpointed.
  //
  // From here on nothing fails the commit: it is durable, and a caller told otherwise would
  // redo it. A home write that fails is owed (pending_) and a checkpoint whose sync fails
  // puts the images in doubt (homeInDoubt_): the next commit, or Close, writes them home
  // first, from the pool or from the log, which stays on disk and named until then; a
  // failure to write the clean slot or to cut the file leaves the state the next commit
  // starts from as sound as before it was tried.
  const bool checkpointNext = count >= checkpointLogPages_;
  if (Error err = writer->WriteHome(*file_, checkpointNext ? platform::SyncDue::Next : platform::SyncDue::Later)) {
    file_->Pool()->Redirty(copyPages(*writer));
    pending_ = std::make_unique<Pending>(Pending{std::move(writer)});
    return Error();
  }
  file_->Pool()->ReturnClean(releasePages(*writer));
  if (checkpointNext) (void)checkpoint();  // a failure is owed or harmless, as above
  return Error();
}

// After a big commit: its home writes are made durable, a slot naming no log follows, and
// the log area is given back, so that the file does not keep a big log past its last page
// and no later open or close has a big log to replay or to sync. Each step waits for the
// one before it to be durable, so that a power cut anywhere leaves a slot that verifies.
Error PageStore::checkpoint() {
  if (Error err = file_->Sync()) {
    homeInDoubt_ = true;
    return err;
  }
  if (Error err = writeCleanSlot(1 - newest_)) return err;
  return cutToAllocated();
}

// Writes the committed state, naming no log, into slot with the next sequence and syncs
// it; from then on no slot on disk needs a log.
Error PageStore::writeCleanSlot(int slot) {
  HeaderPage clean = committed_;
  clean.SlotFormat = SlotChecked;
  clean.SlotSequence = ++seq_;
  if (Error err = file_->WriteSlot(slot, clean)) return err;
  if (Error err = file_->Sync()) return spoilSlot(slot, err);
  newest_ = slot;
  newestNamesLog_ = false;
  newestLog_ = {0, 0};
  avoid_.clear();
  return Error();
}

// After a sync that failed with a slot written since the last good one: that slot may
// never reach the device (a system's cache can take the write as done and drop it), yet
// reads see it. An open that took it, in this process or the next, would build commits on
// a state the device does not hold, and write the next slot over the one that holds the
// last durable state. So it is overwritten with an image that is no header (the slot it
// replaced held no state the file needs: the other slot holds the last durable one). The
// sync's error is the one reported; when this write fails too, both are.
Error PageStore::spoilSlot(int slot, Error syncErr) {
  if (Error err = file_->WriteSlot(slot, HeaderPage{})) {
    return Error::New(syncErr.Message() + "; the slot it left could not be cleared: " + err.Message(), ErrorKind::IO);
  }
  return syncErr;
}

// After a failed sync: the newest slot's log is still on disk (no log or early page goes
// to its region before the next commit point), and it holds every image that went home
// since the last good sync, so they are written again from it, ahead of that commit
// point's sync. The pool is not asked: a page it let go of would be read from a file whose
// cache may hold the write the device lost.
Error PageStore::rewriteNewestLogHome() {
  if (newestLog_.second == 0) return Error();
  ParsedLog log = ReadLog(*file_, newestLog_.first, newestLog_.second);
  if (log.err) return log.err;
  if (!log.complete || !log.committed || log.txnID + 1 != committed_.NextTxnID) {
    return Error::Corrupt(newestLog_.first, "the newest commit's log no longer reads back whole");
  }
  if (auto bad = LoggedPageOutOfRange(log, committed_.NextFreePage, false)) {
    return Error::Corrupt(newestLog_.first, "logged image of page " + std::to_string(*bad) + " is out of range");
  }
  for (const recoveryEntry& e : log.entries) {
    if (Error err = file_->WritePageDirect(e.pageID, page::ConstPageSpan(e.data.data(), page::PageSize))) return err;
  }
  return Error();
}

// Cuts the file to the last allocated page once no durable slot names anything past it.
// A cut needs no sync (pages past NextFreePage are never read); an extension does (the
// header counts them).
Error PageStore::cutToAllocated() {
  auto [size, err] = file_->Size();
  if (err) return err;
  const uint64_t end = PageOffset(committed_.NextFreePage);
  if (size == end) return Error();
  if (Error terr = file_->Truncate(end)) return terr;
  return size < end ? file_->Sync() : Error();
}

Error PageStore::extendTo(uint64_t end) {
  auto [size, err] = file_->Size();
  if (err) return err;
  if (size >= end) return Error();
  return file_->Truncate(end);
}

// Leaves the file as a reader of slot 0 alone expects it: every home write durable, both
// slots naming no log (slot 0 the newest), and the file cut to the last allocated page.
// The slots are written one at a time, each after a sync, so that a power cut at any
// point leaves a slot holding the final state.
Error PageStore::settleFile() {
  if (newest_ != 0 || newestNamesLog_) {
    if (Error err = file_->Sync()) return err;
    // Slot 0 holding the newest state gets the other slot written first: replacing it
    // in place could tear the only slot that holds that state.
    if (newest_ == 0) {
      if (Error err = writeCleanSlot(1)) return err;
    }
    if (Error err = writeCleanSlot(0)) return err;
  }
  return cutToAllocated();
}

Error PageStore::Close() {
  if (closed_) return Error::FromErrno(EINVAL);
  if (inTxn_) RollbackTransaction();
  inStatement_ = false;
  if (readOnly_) {
    closed_ = true;
    return file_->Close();
  }
  Error err = commitLocked();
  // A commit durable past its commit point may still owe writes home: they are tried once
  // more, and the file is settled only when none is owed (a slot naming no log would drop
  // them); otherwise it keeps its log, which the next open replays.
  if (!err && owesHome()) err = commitLocked();
  if (!err && owesHome()) err = errHomeOwed;
  if (err) {
    // What did not commit must not reach the file outside the log.
    file_->ClearCache();
  } else {
    err = settleFile();
  }
  Error cerr = file_->Close();
  closed_ = true;
  return err ? err : cerr;
}

}  // namespace vorn::core
