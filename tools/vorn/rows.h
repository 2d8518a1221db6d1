// The rows of a table in key order, read straight from its first holding index (the time
// index's chain or the primary tree, and their data pages).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "catalog/table_state.h"
#include "storage/page.h"
#include "vorn/errors.h"

namespace vorn::tool {

struct KeyRange {
  std::optional<uint64_t> from, to;  // inclusive bounds on the key read as an unsigned number
};

// Calls fn with each live stored row (8-byte id, then the row bytes) whose key is in the
// range, in key order, until fn returns false. Rows of equal keys come in the order their
// pages hold them, which need not be id order (the engine's scans return such rows by id).
// ErrNotFound when the table has no time or primary index; damage and read errors are
// passed up.
Error ForEachRow(const page::HandleDb& h, const core::TableState& t, const KeyRange& range,
                 const std::function<bool(ByteView stored)>& fn);

}  // namespace vorn::tool
