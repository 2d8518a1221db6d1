// What a table's row operations share with their database: the database-wide lock, the
// page store (for statement-level undo), whether the database is still open and whether
// it takes writes.
#pragma once

#include <mutex>

#include "vorn/errors.h"

namespace vorn::core {

class PageStore;

struct DBContext {
  // Serialises every public operation with every commit. Recursive because a commit
  // triggered by the dirty-page threshold runs inside the write that holds it.
  std::recursive_mutex mu;
  PageStore* store = nullptr;
  bool closed = false;
  bool readOnly = false;  // every write is refused with ErrReadOnly
};

}  // namespace vorn::core
