#include "storage/page_store.h"

#include <algorithm>
#include <cerrno>

#include "storage/wal_writer.h"
#include "storage/wal_recovery.h"

namespace vorn::core {

// A commit past its commit point (its log is durable and named by the header) whose
// home writes or final header write failed. Until it is finished, the next commit may
// not start: the header on disk still names its log.
struct PageStore::Pending {
  std::unique_ptr<WALWriter> writer;
};

namespace {

inline const Error errInStatement = Error::Named("commit inside a statement");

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
  auto [file, err] = PageFile::Open(path, fs);
  if (err) return {nullptr, err};
  std::unique_ptr<PageStore> s(new PageStore());
  s->file_ = std::move(file);

  // The file is given up on the first error, which is the one reported: nothing was
  // written that a close could lose.
  auto fail = [&s](Error e) -> std::pair<std::unique_ptr<PageStore>, Error> {
    s->file_->Abandon();
    s->closed_ = true;
    return {nullptr, e};
  };
  auto [size, serr] = s->file_->Size();
  if (serr) return fail(serr);
  HeaderPage h;
  if (size == 0) {
    auto [nh, herr] = newHeader("vorn");
    if (herr) return fail(herr);
    h = nh;
    if (Error e = s->file_->WriteHeader(h)) return fail(e);
    if (Error e = s->file_->Sync()) return fail(e);
    s->isNew_ = true;
  } else {
    if (size < page::PageSize4K) return fail(ErrShortFile);
    auto [rh, rerr] = s->file_->ReadHeader();
    if (rerr) return fail(rerr);
    if (Error e = rh.Validate()) return fail(e);
    h = rh;
    if (Error e = RecoverWAL(*s->file_, h)) return fail(e);
  }
  s->header_ = s->committed_ = h;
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

void PageStore::touch(uint32_t pageID, bool overwrite) {
  if (!inStatement_) return;
  if (std::find(stmtTouched_.begin(), stmtTouched_.end(), pageID) != stmtTouched_.end()) return;
  stmtTouched_.push_back(pageID);
  // A page saved or freed next is replaced whole, so its old image can move into the
  // snapshot without a copy.
  stmtUndo_.push_back(Undo{file_->Pool()->Take(pageID, overwrite), 0, 0, 0, 0, false});
}

void PageStore::buildHandle() {
  handle_.ReadPage = [this](uint32_t id, page::PageSpan buf) -> Error {
    if (!validID(id)) return Error::Corrupt(id, "page id out of range");
    return file_->ReadPage(id, buf);
  };
  handle_.SavePage = [this](uint32_t id, page::ConstPageSpan buf) -> Error {
    if (!validID(id)) return Error::Corrupt(id, "page id out of range");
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
    // A page already snapshot whole in this statement needs no range of its own.
    if (!inStatement_ || std::find(stmtTouched_.begin(), stmtTouched_.end(), id) != stmtTouched_.end()) {
      return file_->Pool()->Patch(id, offset, bytes, nullptr);
    }
    auto res = file_->Pool()->Patch(id, offset, bytes, &patchScratch_);
    if (!res.second) {
      const Bytes& old = patchScratch_.old;
      stmtUndo_.push_back(Undo{{}, id, offset, stmtUndoBytes_.size(), static_cast<uint32_t>(old.size()),
                               patchScratch_.wasDirty});
      stmtUndoBytes_.insert(stmtUndoBytes_.end(), old.begin(), old.end());
    }
    return res;
  };
  handle_.MarkChecked = [this](uint32_t id, uint8_t kind) { file_->Pool()->MarkChecked(id, kind); };
  handle_.NewPage = [this]() -> uint32_t {
    uint32_t id = header_.AllocatePage([this](uint32_t pid, page::PageSpan buf) -> Error {
      if (!validID(pid)) return Error::Corrupt(pid, "free-list head out of range");
      return file_->ReadPage(pid, buf);
    });
    touch(id, false);
    return id;
  };
  handle_.FreePage = [this](uint32_t id) {
    // Ids never handed out, and the page already at the head, are not pushed.
    if (!validID(id) || id == header_.FreePageStart) return;
    touch(id, true);
    // The freed image goes to the pool, whose WritePage cannot fail: the push always
    // follows a stored link.
    page::PageBuf image;
    FreedPageImage(image, header_.FreePageStart);
    file_->Pool()->WritePage(id, image);
    header_.PushFree(id);
  };
}

void PageStore::SetDirtyThreshold(uint32_t n, std::function<void()> onThreshold) {
  onThreshold_ = std::move(onThreshold);
  file_->SetDirtyThreshold(static_cast<int>(n), [this] {
    if (inStatement_) {
      deferred_ = true;
    } else if (onThreshold_) {
      onThreshold_();
    }
  });
}

void PageStore::BeginStatement() {
  inStatement_ = true;
  deferred_ = false;
  stmtAlloc_ = {header_.NextFreePage, header_.FreePageStart, header_.FreePageCount};
  stmtUndo_.clear();
  stmtUndoBytes_.clear();
  stmtTouched_.clear();
}

void PageStore::runDeferred() {
  inStatement_ = false;
  for (Undo& u : stmtUndo_) file_->Pool()->Recycle(std::move(u.snapshot));
  stmtUndo_.clear();
  stmtUndoBytes_.clear();
  stmtTouched_.clear();
  if (deferred_) {
    deferred_ = false;
    if (onThreshold_) onThreshold_();
  }
}

void PageStore::EndStatement() { runDeferred(); }

void PageStore::RollbackStatement() {
  // Newest first: a page patched and later saved whole gets its snapshot (which holds
  // the patch) back before the patch is undone.
  for (auto it = stmtUndo_.rbegin(); it != stmtUndo_.rend(); ++it) {
    if (it->patchedPage == 0) {
      file_->Pool()->Restore(std::move(it->snapshot));
    } else {
      file_->Pool()->Unpatch(it->patchedPage, it->offset,
                             std::span<const uint8_t>(stmtUndoBytes_).subspan(it->oldAt, it->oldLen),
                             it->wasDirty);
    }
  }
  header_.NextFreePage = stmtAlloc_.nextFreePage;
  header_.FreePageStart = stmtAlloc_.freePageStart;
  header_.FreePageCount = stmtAlloc_.freePageCount;
  runDeferred();
}

Error PageStore::Commit() {
  if (closed_) return Error::FromErrno(EINVAL);
  if (inStatement_) return errInStatement;
  return commitLocked();
}

Error PageStore::finishPending() {
  if (Error err = pending_->writer->WriteHome(*file_)) return err;
  if (Error err = file_->Sync()) return err;
  if (Error err = file_->WriteHeader(committed_)) return err;
  pending_.reset();
  return Error();
}

// The commit protocol (docs/durability.md):
//   0. pages new since the last commit go home; 1. the log of the other pages goes to
//      fresh pages past every page either state uses, and past any log a header may still
//      name; 2. the header as last committed, naming the log with its page count and
//      checksum; 3. sync: the commit point; 4. the logged images home; 5. sync; 6. the new
//      header.
// A crash before 3 completes leaves the old header, or the new one naming a log whose
// checksum fails (no commit); after it, recovery replays the log. The new header of 6
// becomes durable with the next commit's sync; until then its log region is kept out
// of reach. The sync of 5 is needed even for a one-page commit: the next commit's header
// replaces the only pointer to this log, and that header may survive a power cut that
// tears the next log, so this commit's pages must be home and durable before it.
Error PageStore::commitLocked() {
  if (pending_) {
    if (Error err = finishPending()) return err;
  }
  std::vector<pool::DirtyPage> dirty = file_->CollectDirty();
  if (dirty.empty() && header_ == committed_) return Error();
  std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return a.PageID < b.PageID; });

  const uint64_t txn = header_.NextTxnID;
  header_.NextTxnID++;
  HeaderPage next = header_;
  next.FirstWALPage = next.LastWALPage = 0;

  // The writers take the pool's own buffers over: no second copy of the dirty pages is
  // made. They go back to the pool clean once written home, or dirty on a failure.
  //
  // Pages the last committed state does not have (at or past its NextFreePage) are read
  // by nobody until a durable header names them, so they go home before the commit point
  // instead of into the log: the sync that makes the log durable makes them durable too,
  // and a crash before it leaves them past the committed end, unread. A page inside a log
  // region a header on disk may still name is logged as usual, since writing it early
  // could tear that log.
  auto writer = std::make_unique<WALWriter>(txn);
  auto early = std::make_unique<WALWriter>(txn);
  auto avoided = [this](uint32_t id) {
    return std::any_of(avoid_.begin(), avoid_.end(), [id](auto r) { return id >= r.first && id < r.second; });
  };
  uint32_t maxID = 0;
  for (pool::DirtyPage& d : dirty) {
    maxID = std::max(maxID, d.PageID);
    WALWriter& w = d.PageID >= committed_.NextFreePage && !avoided(d.PageID) ? *early : *writer;
    w.RecordPage(d.PageID, std::move(d.Image));
  }
  dirty.clear();
  auto himg = std::make_unique<page::PageBuf>();
  next.Marshal(*himg);
  writer->RecordPage(0, std::move(himg));

  auto failBefore = [&](Error err) {
    header_.NextTxnID = txn;
    file_->Pool()->Redirty(releasePages(*writer));
    file_->Pool()->Redirty(releasePages(*early));
    return err;
  };
  if (Error err = early->WriteHome(*file_)) return failBefore(err);

  const uint32_t count = writer->LogPageCount();
  uint32_t start = std::max({committed_.NextFreePage, header_.NextFreePage, maxID + 1});
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [a, b] : avoid_) {
      if (start < b && a < start + count) {
        start = b;
        moved = true;
      }
    }
  }
  for (uint32_t k = 0; k < count; k++) file_->Pool()->Drop(start + k);
  uint32_t logCRC = 0;
  if (Error err = writer->WriteLog(*file_, start, true, &logCRC)) return failBefore(err);
  // The log and the header that names it share one sync: the header carries the log's
  // checksum, so a log torn by a power cut before that sync reads as no commit at all.
  HeaderPage named = committed_;
  named.FirstWALPage = start;
  named.LastWALPage = start + count - 1;
  named.LogPages = count;
  named.LogChecksum = logCRC;
  // From this write on the header may name the region, durable or not.
  avoid_.push_back({start, start + count});
  if (Error err = file_->WriteHeader(named)) return failBefore(err);
  if (Error err = file_->Sync()) return failBefore(err);
  avoid_.assign(1, {start, start + count});

  // Committed: the log is durable and named, the early pages are durable.
  committed_ = next;
  file_->Pool()->ReturnClean(releasePages(*early));
  // The pending commit keeps the writer's images for finishPending; the pool gets copies
  // (a failure path only).
  auto failAfter = [&](Error err) {
    file_->Pool()->Redirty(copyPages(*writer));
    pending_ = std::make_unique<Pending>(Pending{std::move(writer)});
    return err;
  };
  if (Error err = writer->WriteHome(*file_)) return failAfter(err);
  if (Error err = file_->Sync()) return failAfter(err);
  // The images are home and synced: they go back to the pool as clean entries.
  file_->Pool()->ReturnClean(releasePages(*writer));
  if (Error err = file_->WriteHeader(next)) {
    pending_ = std::make_unique<Pending>(Pending{std::move(writer)});
    return err;
  }
  return Error();
}

// Gives the log area back: once the clean header is durable no header names it. The
// changes are committed whatever this returns; an error only means the file stays longer.
Error PageStore::trimLogArea() {
  auto [size, err] = file_->Size();
  if (err) return err;
  uint64_t end = PageOffset(committed_.NextFreePage);
  if (size <= end) return Error();
  if (Error serr = file_->Sync()) return serr;
  // The cut itself needs no sync: pages past NextFreePage that survive a crash are
  // never read (a later log over them is told apart by its transaction id).
  return file_->Truncate(end);
}

Error PageStore::Close() {
  if (closed_) return Error::FromErrno(EINVAL);
  inStatement_ = false;
  Error err = commitLocked();
  if (err) {
    // What did not commit must not reach the file outside the log.
    file_->ClearCache();
  } else if (!pending_) {
    err = trimLogArea();
  }
  Error cerr = file_->Close();
  closed_ = true;
  return err ? err : cerr;
}

}  // namespace vorn::core
