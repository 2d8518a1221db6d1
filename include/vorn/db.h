// The database handle: what an application holds.
//
//   auto [db, err] = vorn::DB::Open("data.vorn");
//   auto [table, terr] = db->CreateTable("Ts", fields);   // or db->GetTable("Ts") after reopening
//   table->CreateIndex("idx_Ts", vorn::IndexTypeTime, {0});
//   table->InsertRow(values); ...
//   db->Close();                                          // also done by the destructor, which
//                                                         // cannot report a failed commit
//
// Commits happen on request (Commit, or a transaction's Commit), on Close, inside a write once 2000 pages have become
// dirty, and one second after the last write but no later than one second after the first
// uncommitted one (the auto-commit timer; Options sets both delays). A commit is atomic
// and durable: after a crash the file opens at the last completed commit.
//
// One read-write handle at a time: an open file is locked, and a second open of it (in
// this process or another) fails at once with ErrLocked. Read-only handles
// (Options::readOnly) share the file among themselves.
//
// Threads: one lock serialises every public operation of a database, its tables'
// operations included, with every commit (the timer's thread included). Any thread may
// call in; calls simply queue on the lock. Table pointers stay valid until the DB is
// destroyed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/check.h"
#include "vorn/errors.h"
#include "vorn/options.h"
#include "vorn/table.h"
#include "vorn/transaction.h"
#include "vorn/types.h"

namespace vorn {

namespace internal {
struct DBImpl;
}

class DB {
 public:
  // Opens the database at path, creating it when missing (read-only: the file must exist).
  // A file that is not a Vorn database (ErrNotVornFile, ErrShortFile), or whose catalog is
  // damaged, is refused with a clear error and left as it was: a refused open writes
  // nothing. A file another handle holds is refused with ErrLocked. An interrupted commit
  // is recovered before Open returns.
  static std::pair<std::unique_ptr<DB>, Error> Open(const std::string& path, const Options& opts = {});
  // Closes the database as Close does. A destructor cannot report a failure: call Close
  // to see one.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates a table with the given fields (1 to 254; the position of a field is its id).
  // Errors: ErrTableNameTooLong, ErrNameHasZeroByte, ErrTableExists, ErrInvalidFieldCount,
  // ErrFieldNameTooLong, ErrRowWiderThanPage, ErrFieldAllocateTooLarge, ErrClosed, ErrReadOnly,
  // ErrTransactionOpen (not inside a transaction).
  std::pair<Table*, Error> CreateTable(std::string_view name, std::span<const FieldInfo> fields);
  // The table with this name, or nullptr.
  Table* GetTable(std::string_view name);
  // Every table, in catalog order.
  std::vector<Table*> Tables();

  // Makes every change so far durable. With nothing changed (always so when read-only)
  // it does nothing. ErrTransactionOpen while a transaction is open. Success means
  // durable; an error means the changes are still pending (a retry commits them), except
  // that a failed sync may or may not have made them durable. Writes the file owes after
  // the commit point (pages going home from the log) that fail do not fail the commit:
  // the next commit, or Close, makes them first and reports their error.
  Error Commit();
  // Opens the database's transaction (see vorn/transaction.h): every write until its
  // Commit or Rollback belongs to it. Errors: ErrTransactionOpen (one is open already),
  // ErrClosed, ErrReadOnly.
  std::pair<Transaction, Error> Begin();
  // Stops the timer, commits and closes the file, releasing its lock. A commit that
  // cannot be made whole commits nothing: the file stays at its last commit and the error
  // is returned. So is the error of writes owed after a commit point that fail twice: that
  // commit is durable, and the next open finishes it from its log. A read-only database writes nothing. Later calls return ErrClosed;
  // closing twice is harmless.
  Error Close();

  // The integrity check of the whole file (see vorn/check.h): every problem found, the
  // uncommitted changes included. Nothing is written. A page that cannot be read is the
  // error; ErrClosed after Close.
  std::pair<CheckReport, Error> Check();

 private:
  friend struct internal::DBImpl;
  friend class Transaction;
  DB();

  std::unique_ptr<internal::DBImpl> impl_;
};

}  // namespace vorn
