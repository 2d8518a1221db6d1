// What stands behind an application's DB: the page store, the table catalog, the index
// registry, the commit timer and the public handles of the tables. The engine's own
// layers and tests reach a database's insides here; the public DB keeps them private.
//
// Lock order: DBContext::mu is the only lock of a database. The timer's own lock is
// never held while taking it (Close stops the timer before locking).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/table_page.h"
#include "index/registry.h"
#include "platform/timer.h"
#include "rows/db_context.h"
#include "storage/header_page.h"
#include "storage/page_store.h"
#include "vorn/db.h"
#include "vorn/options.h"
#include "vorn/table.h"

namespace vorn::internal {

struct DBImpl {
  static DBImpl& Of(DB& db) { return *db.impl_; }

  // A copy of the header as last read or changed in memory (TableCount, ModifyTime, ...);
  // an empty one once the store is given up.
  core::HeaderPage Header();
  // Moves the automatic commit: autoCommitDelay from now, but no later than
  // maxCommitDelay after the first write since the last commit. Tables call it after each
  // successful write, holding the lock.
  void NotifyWrite();
  // When the automatic commit of a write made at `now` is due: autoCommitDelay from now,
  // but no later than maxCommitDelay after firstUncommitted (when set and the bound is
  // on). A delay that reaches past the clock's last instant stops there: a delay of
  // centuries means not before then, never a sum that wraps round into the past.
  std::chrono::steady_clock::time_point commitDeadline(std::chrono::steady_clock::time_point now) const;
  // Closes the database without writing a byte: the store is dropped, and with it every
  // change not committed. For a refused open, a read-only database, and a commit that
  // could not be made whole. The caller holds the lock (or is the only user).
  void giveUpStore();
  // The public handle over a table's state, made on first use.
  Table* handleOf(core::TableState& state);
  // A commit nobody waits for: the timer's, and the one a write runs when enough pages are
  // dirty. Infallible by contract: a commit that fails before its commit point hands its
  // pages back to the pool dirty, one that fails after it has made them durable and
  // finishes its home writes with the next commit; either way the next Commit or Close
  // commits what is pending and reports what it meets. The caller holds the lock.
  void commitInBackground();
  void timerCommit();
  Error commitLocked();
  // The open transaction's end: back to the state Begin saw, or kept for a commit. The
  // caller holds the lock and has checked that the transaction is open.
  void rollbackTxn();
  Error commitTxn();
  bool txnOpen(uint64_t serial) const { return txn.has_value() && txn->serial == serial; }
  // Writes each table's changed row counters into its catalog record.
  Error saveCounters();

  Options opts;
  core::DBContext ctx;  // the lock, the page store, and the closed flag shared with tables
  std::unique_ptr<core::PageStore> store;
  std::unique_ptr<core::TablePage> tables;
  // Built in Open from opts; every table's router refers to it.
  std::unique_ptr<index::IndexRegistry> registry;
  std::vector<std::unique_ptr<Table>> handles;  // one per table state, in catalog order
  std::unique_ptr<platform::Timer> timer;       // the auto-commit timer
  // The first write since the last commit, if any: the automatic commit's latest time is
  // reckoned from it. Guarded by ctx.mu.
  std::optional<std::chrono::steady_clock::time_point> firstUncommitted;
  // The timer is armed at firstUncommitted + maxCommitDelay, which no later write can move:
  // with maxCommitDelay no longer than autoCommitDelay (the defaults) every deadline after
  // the first write is that bound, so a write then reads no clock and leaves the timer
  // alone. Cleared when the timer fires and by every commit. Guarded by ctx.mu.
  bool atBound = false;

  // The open transaction: what its rollback puts back besides the pages (each table's
  // counters and index definitions as Begin found them). Guarded by ctx.mu.
  struct TableMark {
    core::TableState* state;
    core::TableInfo info;
    bool infoDirty;
    core::IndexMetaPage::Mark catalog;
    std::deque<core::IndexMeta> metas;
  };
  struct Txn {
    uint64_t serial;
    std::vector<TableMark> tables;
  };
  std::optional<Txn> txn;
  uint64_t txnSerial = 0;  // the last transaction's number
};

}  // namespace vorn::internal
