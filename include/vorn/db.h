// The database handle: what an application holds.
//
//   auto [db, err] = vorn::core::DB::Open("data.vorn");
//   auto [table, terr] = db->CreateTable("Ts", fields);   // or db->GetTable("Ts") after reopening
//   table->CreateIndex("idx_Ts", vorn::page::IndexTypeTime, {0});
//   table->InsertRow(values); ...
//   db->Close();                                          // also done by the destructor
//
// Commits happen on request (Commit), on Close, inside a write once 2000 pages have become
// dirty, and one second after the last write (the auto-commit timer). A commit is atomic
// and durable: after a crash the file opens at the last completed commit.
//
// Threads: one lock serialises every public operation of a database, its tables'
// operations included, with every commit (the timer's thread included). Any thread may
// call in; calls simply queue on the lock. Table pointers stay valid until the DB is
// destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/table_state.h"
#include "catalog/table_page.h"
#include "vorn/options.h"
#include "rows/db_context.h"
#include "vorn/errors.h"
#include "storage/page_store.h"
#include "common/field_types.h"
#include "platform/file_system.h"
#include "platform/timer.h"

namespace vorn::core {

struct Options {
  // Where the file lives; nullptr = the operating system's files. Tests pass an in-memory,
  // fault-injecting file system.
  platform::FileSystem* fs = nullptr;
  // Delay of the automatic commit after the last write; zero or less disables it.
  std::chrono::nanoseconds autoCommitDelay = DefaultAutoCommitDelay;
  // Newly dirtied pages that trigger a commit inside a write; 0 = never.
  uint32_t dirtyThreshold = DefaultDirtyThreshold;
};

class DB {
 public:
  // Opens the database at path, creating it when missing. A file that is not a Vorn
  // database, or whose catalog is damaged, is refused with a clear error and left as it
  // was. An interrupted commit is recovered before Open returns.
  static std::pair<std::unique_ptr<DB>, Error> Open(const std::string& path, const Options& opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates a table with the given fields (1 to 254; the position of a field is its id).
  // Errors: ErrTableNameTooLong, ErrTableExists, ErrInvalidFieldCount,
  // ErrFieldNameTooLong, ErrFieldAllocateTooLarge, ErrClosed.
  std::pair<Table*, Error> CreateTable(std::string_view name, std::span<const types::FieldInfo> fields);
  // The table with this name, or nullptr.
  Table* GetTable(std::string_view name);
  // Every table, in catalog order.
  std::vector<Table*> Tables();

  // Makes every change so far durable. With nothing changed it does nothing.
  Error Commit();
  // Stops the timer, commits and closes the file. Later calls return ErrClosed; closing
  // twice is harmless.
  Error Close();
  // Restarts the automatic commit; tables call it after each successful write.
  void NotifyWrite();

  // A copy of the header as last read or changed in memory (TableCount, ModifyTime, ...).
  HeaderPage Header();

 private:
  DB() = default;
  void adopt(Table& t);
  void timerCommit();
  Error commitLocked();

  Options opts_;
  DBContext ctx_;  // the lock, the page store, and the closed flag shared with tables
  std::unique_ptr<PageStore> store_;
  std::unique_ptr<TablePage> tables_;
  std::unique_ptr<platform::Timer> timer_;  // the auto-commit timer
};

}  // namespace vorn::core
