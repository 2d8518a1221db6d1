// A transaction: a group of row changes, over one or more tables, that becomes durable as
// a whole or not at all.
//
//   auto [tx, err] = db->Begin();
//   table->InsertRow(...); other->DeleteRow(...); ...
//   if (Error e = tx.Commit()) ...        // or tx.Rollback(); destroying an open one rolls back
//
// While a transaction is open, every write of the database belongs to it, whichever
// thread makes it: neither the auto-commit timer nor the dirty-page threshold commits
// any of it, and DB::Commit fails with ErrTransactionOpen. Commit makes the whole group
// durable in one commit; Rollback puts back every page, row counter and index definition
// as Begin found them. An operation inside the group that fails undoes itself alone: the
// group keeps what came before it.
//
// One transaction per database at a time: Begin while one is open fails with
// ErrTransactionOpen (kind Locked). Tables cannot be created inside one
// (ErrTransactionOpen). A group holds its changes in memory until it ends: past
// Options::maxTransactionPages dirty pages the operation that crossed the limit fails with
// ErrTransactionTooLarge and is undone, leaving the group as it was. Closing the database
// rolls an open transaction back. A Transaction must not outlive its database.
#pragma once

#include <cstdint>

#include "vorn/errors.h"

namespace vorn {

class DB;
namespace internal {
struct DBImpl;
}

class Transaction {
 public:
  // An ended transaction (what Begin returns beside an error).
  Transaction() = default;
  // Rolls back when neither Commit nor Rollback was called.
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_), serial_(other.serial_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Ends the group and commits it with every change made since Begin. A commit that
  // fails leaves the group's changes pending, whole, for the next commit (as DB::Commit
  // does); the transaction has ended either way. ErrTransactionDone once ended,
  // ErrClosed after the database closed (the group was rolled back then).
  Error Commit();
  // Ends the group and puts back everything it changed. ErrTransactionDone once ended.
  Error Rollback();
  // True until Commit, Rollback or the database's Close ends it.
  bool Open() const;

 private:
  friend class DB;
  Transaction(internal::DBImpl* db, uint64_t serial) : db_(db), serial_(serial) {}

  internal::DBImpl* db_ = nullptr;
  uint64_t serial_ = 0;
};

}  // namespace vorn
