// Range reads over an index (docs/reading.md): the rows of a time or primary index,
// visited on their data pages in place, and the (key, row id) entries of a secondary
// B+tree or a composite chain.
//
// The time and primary indexes keep stored rows (8-byte big-endian id, version byte, then the row's
// slots) whose key is the row's first field, read here as a number: its first `keyWidth`
// bytes (at most 8), big-endian, zero-padded on the right to 8 bytes, which is the order
// of the index's keys. A range is a half-open interval of (key, id) pairs.
//
// Rows on one data page are in no particular order; a reader sorts what it collects. A
// visit stops only at a point where every row not yet visited in the scan's direction
// lies beyond every row visited, so a batch sorted by (key, id) is a correct prefix of the
// scan, and the next batch starts strictly after its last pair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "vorn/errors.h"
#include "storage/page.h"
#include "vorn/types.h"

namespace vorn::index {
using page::HandleDb;

// A (key, row id) pair; pairs compare by key, then by id.
struct KeyID {
  uint64_t key = 0;
  uint64_t id = 0;
  friend auto operator<=>(const KeyID&, const KeyID&) = default;
};

struct RangeBounds {
  KeyID lo;                 // inclusive
  std::optional<KeyID> hi;  // exclusive; nullopt: open
  bool descending = false;
  // Stop once at least this many rows were visited (and the stop point is safe, see
  // above); 0: visit the whole range.
  uint64_t target = 0;
  uint32_t keyWidth = 8;
  // The caller can drop rows it was given (see RangeResult::cut), which lets a visit stop
  // where rows of equal keys reach into pages not yet visited.
  bool mayCut = false;
};

// Called with each live stored row in the range, from the data page's image in place: the
// view is valid only during the call, which must call no page function. A returned error
// ends the visit and is passed up.
using RowVisitor = std::function<Error(KeyID k, ByteView storedRow)>;

struct RangeResult {
  RangeResult() = default;
  RangeResult(bool done, Error err, std::optional<uint64_t> cut = std::nullopt)
      : done(done), err(std::move(err)), cut(cut) {}
  bool done = false;  // the range has no rows beyond those visited
  Error err;
  // With mayCut: rows visited with a key at or above (ascending) / at or below
  // (descending) this one may have unvisited rows of the same key; drop them.
  std::optional<uint64_t> cut;
};

// The chain page a walk for timestamp t may start at: a page of the chain whose first
// entry is below t, or the entry page (TimeIndexHandler::StartPage).
using StartFor = std::function<uint32_t(uint64_t t)>;

// The time index whose chain starts at entryPage (0: empty). Walks the chain in place up
// to the first entry beyond hi, then the data pages that can hold the range. The walk
// starts at startFor(lo) (from the entry page without startFor); a descending read takes
// the chain from the top down, a few pages at a time, through startFor. A damaged chain or
// data page, entries out of order, or a stored row too short for its key give
// "corrupt page N: ...".
RangeResult VisitTimeRange(const HandleDb& h, uint32_t entryPage, const RangeBounds& bounds, const RowVisitor& visit,
                           const StartFor& startFor = {});

// The primary index whose tree has root rootPID (0: empty): for each data page the tree
// names, in key order from the page that covers the start, its live rows in the range.
// Correct whether a page holds one row or many (rows of a page lie between its entry's key
// and the next entry's).
RangeResult VisitPrimaryRange(const HandleDb& h, uint32_t rootPID, const RangeBounds& bounds, const RowVisitor& visit);

// A range of secondary entries: (key bytes, id) pairs compared bytewise, then by id.
struct EntryRangeBounds {
  Bytes lo;  // inclusive, with loID
  uint64_t loID = 0;
  std::optional<std::pair<Bytes, uint64_t>> hi;  // exclusive; nullopt: open
  bool descending = false;
  uint64_t target = 0;  // as RangeBounds::target
};
using EntryVisitor = std::function<Error(ByteView key, uint64_t id)>;

// The secondary B+tree of root rootPID (0: empty): its entries in the range, leaf by leaf
// from the leaf where the range starts (runs of equal keys may reach into the leaves
// before it; they are followed). Entries of one key are in no particular id order.
RangeResult VisitSecondaryRange(const HandleDb& h, uint32_t rootPID, const EntryRangeBounds& bounds,
                                const EntryVisitor& visit);

// A composite chain's entries are read by CompositeHandler::VisitPrefix
// (composite_handler.h), from the chain's directory.

// What a visit has seen so far, for its stop rule.
struct RangeStats {
  uint64_t visited = 0;
  std::optional<uint64_t> minKey, maxKey;
  // A page's visit stopped short of the range: the visit has every row of the range from
  // its start (descending: its top) up to and including the rows of the last key seen, and
  // no more; the caller ends the batch there.
  bool stoppedShort = false;
  bool Full(const RangeBounds& bounds) const { return bounds.target != 0 && visited >= bounds.target; }
};
// Visits the live rows of data page dpID (in place) that lie in the bounds's range. A page
// in key order, once the visit is full (a target), is left at the first key beyond the
// last one seen, in the scan's direction (stoppedShort).
Error VisitDataPageRows(const HandleDb& h, uint32_t dpID, const RangeBounds& bounds, const RowVisitor& visit,
                        RangeStats& stats);

// The key of a stored row as a number (see above), or nullopt when the row is too short.
std::optional<uint64_t> StoredRowKey(ByteView storedRow, uint32_t keyWidth);

}  // namespace vorn::index
