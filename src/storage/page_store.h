// PageStore: everything below the catalogs of one database — the page file, its
// header, the buffer pool, the allocator, commits through the write-ahead log and
// recovery at open.
//
// Thread contract: neither PageStore nor its buffer pool takes a lock of its own. The owner
// holds one database-wide mutex around every call into it (Handle()'s functions
// included) and around every commit, whichever thread runs it (the auto-commit timer's
// included). The dirty-threshold callback runs on the writing thread, inside the
// SavePage that crossed the threshold, with that mutex already held.
//
// Durability: of the file's two header slots, the newest intact one whose log verifies
// describes the last committed state. NewPage and FreePage change the header in memory
// only; Header() changes reach the file with the next commit. A commit writes its new
// pages and its log, then the new header naming the log into the other slot, and syncs
// once (the commit point); the logged images then go home. docs/durability.md has the
// protocol and the crash model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "storage/page_file.h"
#include "storage/header_page.h"
#include "vorn/options.h"
#include "vorn/errors.h"
#include "storage/page.h"
#include "storage/buffer_pool.h"
#include "platform/file_system.h"

namespace vorn::core {

// A commit whose log reaches this many pages (16 MiB) is checkpointed at once.
inline constexpr uint32_t CheckpointLogPages = 1024;

struct StoreOptions {
  platform::FileSystem* fs = nullptr;  // nullptr = the POSIX file system
  uint32_t poolCapacity = DefaultBufferPoolCapacity;
  // A commit whose log reaches this many pages is checkpointed at once (tests lower it).
  uint32_t checkpointLogPages = CheckpointLogPages;
  // Opens the file for reading only, sharing it with other readers: nothing is ever
  // written (a pending log is replayed in memory) and Commit fails.
  bool readOnly = false;
};

class PageStore {
 public:
  // Opens or creates the file; a new file gets a fresh header described "vorn" (written
  // at once and synced). An existing file shorter than the header fails with
  // ErrShortFile, one whose magic, version or page size are not ours with
  // ErrNotVornFile; neither gets a byte written. A pending log is recovered before
  // Open returns, so nothing is read from a page before recovery.
  static std::pair<std::unique_ptr<PageStore>, Error> Open(const std::string& path,
                                                           const StoreOptions& opts = {});
  ~PageStore();

  // The page functions for page structures. ReadPage and SavePage refuse page ids that
  // were never allocated (0, 1, >= NextFreePage) with a corrupt-page error; NewPage
  // takes the free list's head or NextFreePage; FreePage ignores such ids.
  const page::HandleDb& Handle() const { return handle_; }
  // Reads free-list trunk id (for the checker): as Handle().ReadPage, except that a page the
  // page check refuses is read as it lies on disk and kept when it parses as a trunk (see
  // viewTrunk).
  Error ReadTrunk(uint32_t id, page::PageSpan buf);
  // The header in memory (catalog root, TableCount, ModifyTime ...). It reaches the file
  // only with a commit; the allocator fields belong to NewPage/FreePage.
  HeaderPage& Header() { return header_; }
  // The header as last committed (what the file's header describes).
  const HeaderPage& CommittedHeader() const { return committed_; }
  // True when Open created the file.
  bool IsNew() const { return isNew_; }

  // Commits every dirty page plus the header image. Nothing dirty and the header
  // unchanged: no-op, no transaction id used. On failure the changes stay pending and a
  // later Commit retries them; the file still holds a committed state. Success means the
  // commit is durable, even when writes after its commit point failed: those are owed,
  // and the next commit (or Close) makes them first.
  Error Commit();
  // Commits, gives the log area past the committed pages back (truncating the file),
  // then closes the file (also when the commit failed; the first error wins).
  Error Close();

  // The callback runs when n pages have become dirty since the last commit (0 = never).
  void SetDirtyThreshold(uint32_t n, std::function<void()> onThreshold);

  // Statement-level undo. Between BeginStatement and EndStatement every page saved,
  // allocated or freed, and the header's allocator fields, can be put back exactly as
  // they were with RollbackStatement (which ends the statement). While a statement is
  // open the threshold callback is deferred to EndStatement/RollbackStatement. Commit
  // must not be called inside a statement. Statements do not nest.
  //
  // Inside a transaction a statement is a savepoint: its rollback puts back what it did
  // and leaves the transaction's earlier changes; its end keeps them in the transaction.
  // An EndStatement that leaves more than the transaction limit of dirty pages in memory
  // rolls the statement back instead and returns ErrTransactionTooLarge.
  void BeginStatement();
  Error EndStatement();
  void RollbackStatement();

  // Transactions: a group of statements whose changes stay uncommitted until the
  // transaction ends. Between BeginTransaction and its end no commit may run (Commit
  // fails) and the threshold callback is deferred. RollbackTransaction puts back every
  // page, the allocator fields and the pool's dirty flags as BeginTransaction found them,
  // then runs a deferred threshold callback; EndTransaction keeps the changes pending for
  // the caller's commit. Not inside a statement.
  void BeginTransaction();
  void EndTransaction();
  void RollbackTransaction();
  bool InTransaction() const { return inTxn_; }
  // Dirty pages a transaction may hold in memory (0 = no limit).
  void SetTransactionLimit(uint32_t pages) { txnLimit_ = pages; }

  PageFile& file() { return *file_; }

 private:
  PageStore() = default;
  void buildHandle();
  Error commitLocked();
  Error finishPending();
  // Whether a durable commit still owes writes home (pending_, homeInDoubt_).
  bool owesHome() const { return pending_ != nullptr || homeInDoubt_; }
  Error settleFile();
  Error checkpoint();
  // Writes the images of the newest slot's log home again (homeInDoubt_).
  Error rewriteNewestLogHome();
  Error writeCleanSlot(int slot);
  // After a failed sync: overwrites a slot written since the last good sync with an image
  // that is no header; returns syncErr.
  Error spoilSlot(int slot, Error syncErr);
  Error cutToAllocated();
  Error extendTo(uint64_t end);
  void touch(uint32_t pageID, bool overwrite);
  void runDeferred();
  bool validID(uint32_t pageID) const;
  uint32_t allocate();
  void release(uint32_t pageID);
  bool readTop();
  void knowFreeSet();
  // A trunk's bytes 0..3 are its link, big-endian, which the page check takes for a page
  // type and checksum mark once links reach 2^24 (a file past 256 GiB): a trunk the check
  // refuses is read again as it lies on disk, judged by ParseFreeTrunk, and cached as read
  // when it parses. Any other error is the view's.
  std::pair<page::PageView, Error> viewTrunk(uint32_t id);
  // The free list's trunks among a commit's dirty pages (sorted by id): free-list pages,
  // which take no page checksum.
  std::vector<uint32_t> dirtyTrunks(const std::vector<pool::DirtyPage>& dirty) const;
  void forgetPage(uint32_t pageID);
  void forgetFreeList() {
    top_ = {};
    freeSet_.clear();
    freeSetKnown_ = false;
  }

  std::unique_ptr<PageFile> file_;
  HeaderPage header_;     // the working state
  HeaderPage committed_;  // the state the file's header describes
  bool isNew_ = false;
  bool closed_ = false;
  bool readOnly_ = false;
  uint32_t checkpointLogPages_ = CheckpointLogPages;
  // The slot holding the last committed state, whether it names a log, and the highest
  // slot sequence on disk: the next commit writes slot 1 - newest_ with seq_ + 1.
  int newest_ = 0;
  bool newestNamesLog_ = false;
  // That log's pages [first, end) ({0, 0} for none); its images went home after its commit
  // point. homeInDoubt_: a sync has failed since, which may have lost those home writes (a
  // system's cache can take writes that failed to reach the device as written, and no later
  // sync writes them again): the next commit writes them home again from the log first.
  std::pair<uint32_t, uint32_t> newestLog_{0, 0};
  bool homeInDoubt_ = false;
  uint64_t seq_ = 0;
  page::HandleDb handle_;

  // Log regions [first, end) a slot on disk may still need: a new log or early page must
  // not overwrite them. Narrowed to the newest slot's log once that slot is synced.
  std::vector<std::pair<uint32_t, uint32_t>> avoid_;
  // A commit past its commit point whose home writes or final header did not finish. Its
  // images may be frames the pool lent: declared after file_, it goes before the pool.
  struct Pending;
  std::unique_ptr<Pending> pending_;

  // The free list's top trunk as last read or changed (id 0: not known); a trunk whose
  // image fails its checks is never cached.
  struct {
    uint32_t id = 0, link = 0, count = 0, crc = 0;
  } top_;
  // Every page on the free list (trunks and leaves) once freeSetKnown_: built by a walk of
  // the trunks when a free first needs to know whether its page is free already.
  std::unordered_set<uint32_t> freeSet_;
  bool freeSetKnown_ = false;
  // Inside NewPage or FreePage: the threshold callback (a commit) waits for the end.
  bool inAllocator_ = false;

  std::function<void()> onThreshold_;
  bool inStatement_ = false;
  bool deferred_ = false;
  // The allocator fields as the statement found them.
  struct {
    uint32_t nextFreePage = 0, freePageStart = 0, freePageCount = 0;
  } stmtAlloc_;
  // What RollbackStatement undoes, oldest first: a page's whole snapshot (patchedPage 0),
  // taken when it is first saved, allocated or freed in the statement, or the bytes a
  // patch replaced on a page not yet snapshot.
  struct Undo {
    pool::BufferPool::Snapshot snapshot;
    uint32_t patchedPage = 0;
    uint32_t offset = 0;
    size_t oldAt = 0;  // the replaced bytes: stmtUndoBytes_[oldAt, oldAt + oldLen)
    uint32_t oldLen = 0;
    bool wasDirty = false;
    // Needed by the statement only: the transaction holds an older entry of the page.
    bool stmtOnly = false;
  };
  std::vector<Undo> stmtUndo_;
  // The bytes patches replaced, one after another; kept with its capacity between
  // statements, so that a patch allocates nothing.
  Bytes stmtUndoBytes_;
  pool::BufferPool::PatchUndo patchScratch_;
  std::vector<uint32_t> stmtTouched_;
  // The same pages as a set once a statement has touched many (a batch, an index build):
  // a search through the list would cost every save of a big statement.
  std::unordered_set<uint32_t> stmtTouchedSet_;
  bool stmtTouchedHas(uint32_t id) const;
  void stmtTouchedAdd(uint32_t id);
  void stmtTouchedClear() {
    stmtTouched_.clear();
    stmtTouchedSet_.clear();
  }
  // Pages handed out since the last commit (the statement's own, for its rollback): a
  // free of one of them is never taken for a second free.
  std::unordered_set<uint32_t> allocated_;
  std::vector<uint32_t> stmtAllocated_;

  // The open transaction: stmtUndo_ (and its bytes, and stmtAllocated_) hold its undo; a
  // statement inside it starts at the marks below.
  bool inTxn_ = false;
  uint32_t txnLimit_ = 0;
  struct {
    uint32_t nextFreePage = 0, freePageStart = 0, freePageCount = 0;
  } txnAlloc_;
  std::unordered_set<uint32_t> txnSnapshot_;  // pages whose whole image the transaction keeps
  size_t stmtUndoMark_ = 0, stmtBytesMark_ = 0, stmtAllocMark_ = 0;
  void undoDownTo(size_t mark, bool forgetSnapshots);
};

}  // namespace vorn::core
