// What stands behind an application's DB: the page store, the table catalog, the index
// registry, the commit timer and the public handles of the tables. The engine's own
// layers and tests reach a database's insides here; the public DB keeps them private.
//
// Lock order: DBContext::mu is the only lock of a database. The timer's own lock is
// never held while taking it (Close stops the timer before locking).
#pragma once

#include <memory>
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

  // A copy of the header as last read or changed in memory (TableCount, ModifyTime, ...).
  core::HeaderPage Header();
  // Restarts the automatic commit; tables call it after each successful write.
  void NotifyWrite();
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

  Options opts;
  core::DBContext ctx;  // the lock, the page store, and the closed flag shared with tables
  std::unique_ptr<core::PageStore> store;
  std::unique_ptr<core::TablePage> tables;
  // Built in Open from opts; every table's router refers to it.
  std::unique_ptr<index::IndexRegistry> registry;
  std::vector<std::unique_ptr<Table>> handles;  // one per table state, in catalog order
  std::unique_ptr<platform::Timer> timer;       // the auto-commit timer
};

}  // namespace vorn::internal
