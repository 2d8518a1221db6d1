// The time index (kind 1): rows on row data pages, found by timestamp through entries on
// a chain of index pages (docs/time-index.md).
//
// Entries are kept in order across the whole chain, not only within a page: a new entry is
// inserted right after the entry that covered its row, and a full chain page is split by
// splicing a new page in right after it (at the end of the chain for rows arriving in time
// order, which appends a page). So a lookup reads chain pages from the entry page until the
// first page holding an entry later than the key, and then only the data pages that can
// hold the key's rows.
//
// The handler keeps one piece of state, a cache (besides the shape of the last data page a
// lookup opened, a guess for a prefetch): per chain (by entry page), a directory of
// its chain pages (the begin time of each page's first entry, and the page id) in chain
// order, built from the chain on first use. A walk starts at the page the directory names
// instead of the entry page, after checking that page is still one of this chain's with a
// first entry before the key, so a stale directory (a statement rolled back, another
// database's pages) costs a rebuild, never a wrong answer (docs/time-index.md).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "index/chain_page.h"
#include "index/index_handler.h"
#include "index/range_scan.h"

namespace vorn::index {

// What CheckTimeChain found: the chain's pages, the data pages its entries name, the live
// rows on them and the data pages without any (a file from before pages were released
// keeps those), or the first broken rule.
struct TimeChainReport {
  uint64_t chainPages = 0;
  uint64_t dataPages = 0;
  uint64_t rows = 0;
  uint64_t emptyDataPages = 0;
  Error err;
};
// Checks a whole time index: entries in order across the chain, each data page named
// once, and every live row within its entry's range (docs/time-index.md, the ordering rule).
TimeChainReport CheckTimeChain(const HandleDb& h, uint32_t entryPage);

class TimeIndexHandler : public IndexHandler {
 public:
  // Stores the row (pkID, rowData) under the timestamp indexKey (at least 8 bytes; the first
  // 8 are compared, unsigned). The first insert creates the data page and the entry page.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // As Insert for each row, in order. A run of rows that the covering entry's data page
  // takes as they come (each at or after the entry's begin time, before the next entry's,
  // and fitting) is appended after one walk of the chain and saved once; any other row
  // goes through Insert. The pages end as the rows inserted one by one leave them.
  Error InsertBatch(const HandleDb& h, uint32_t& entryPage, std::span<const BatchItem> items) const override;
  // AnyPK: a copy of a stored row whose timestamp equals indexKey, from the data pages that
  // may hold that timestamp. A pkID: the row of pkID, looked for there first, then on every
  // data page. ErrNotFound on absence; a damaged chain or data page gives its error.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // Marks the row Search would find deleted; ErrNotFound when there is none. A data page
  // left without live rows is freed and its entry removed (ReleaseDataPage).
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Replaces a row with timestamp oldKey (the one of pkID when several share it) by the
  // stored row (pkID, rowData): in place when the timestamp stays, otherwise the old row is
  // deleted and the new one placed by its timestamp (so is a row longer than its slot, one
  // of a wider schema version than the old row's). ErrNotFound when no row has oldKey;
  // errRowTooLarge when the row would not fit an empty data page.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

  // The row of pkID on the data pages that may hold rows of timestamp indexKey only.
  std::pair<Bytes, Error> FindAt(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                 uint64_t pkID) const override;
  // The data pages that may hold rows of timestamp key (read from the chain), in chain order.
  std::pair<std::vector<uint32_t>, Error> CandidatePages(const HandleDb& h, uint32_t entryPage, ByteView key) const;

  using EntryPos = index::EntryPos;
  // Releases data page dataPage, named by the entry at pos: the entry is removed (an emptied
  // chain page other than the entry page is unlinked and freed) and the page is freed.
  Error ReleaseDataPage(const HandleDb& h, uint32_t entryPage, EntryPos pos, uint32_t dataPage) const;
  // The same for the entries from pos on, naming dataPages in order, with one save of
  // their chain page.
  Error ReleaseDataPages(const HandleDb& h, uint32_t entryPage, EntryPos pos, std::span<const uint32_t> dataPages) const;
  // What DeleteRange removed: the rows, and the largest primary key id among them.
  struct RangeDeleted {
    uint64_t rows = 0;
    uint64_t maxPK = 0;
  };
  // Deletes every row with from <= timestamp < to. A data page whose live rows all lie in
  // the range is released whole (ReleaseDataPage) without a row being marked; a page only
  // partly in the range is rewritten without those rows. onRow, when set, sees each
  // removed stored row (8-byte id, then the row bytes) before its page changes; its error
  // stops the delete. Damage met on the way is returned as Error::Corrupt.
  std::pair<RangeDeleted, Error> DeleteRange(const HandleDb& h, uint32_t entryPage, uint64_t from, uint64_t to,
                                             const std::function<Error(ByteView storedRow)>& onRow) const;
  // The row with the smallest (last = false) or largest (last = true) (key, id) of the
  // index: visit is called with it (nothing when the index has no row) and the result is
  // done. The first row is read from the chain's first pages, the last from its last ones,
  // reached through the directory and checked against the page links; data pages are read
  // from the edge inward only while a page further in may hold a better row (the ordering
  // rule bounds them), normally one. Not done, with nothing visited, when the directory
  // still fails its checks after one rebuild (the caller scans); damage gives its error.
  RangeResult VisitEdge(const HandleDb& h, uint32_t entryPage, bool last, uint32_t keyWidth,
                        const RowVisitor& visit) const;
  // Forgets every chain directory (they are rebuilt on next use).
  void ForgetDirectories() const { dirs_.clear(); }

  // What a walk of the chain found for timestamp t (see time_handler.cpp).
  struct Located;
  // The chain page a walk for timestamp t starts at: the directory's last page whose first
  // entry is before t, when it checks out; the entry page otherwise. nextFirst, when given,
  // receives the first begin time of the directory's page after the start page (a bound
  // on the start page's entries, as far as the directory knows), or nothing.
  uint32_t StartPage(const HandleDb& h, uint32_t entryPage, uint64_t t,
                     std::optional<uint64_t>* nextFirst = nullptr) const;

 private:
  struct DirPage {
    uint64_t first;  // begin time of the page's first entry
    uint32_t id;
  };
  struct Directory {
    bool built = false;
    bool off = false;  // a chain without owners recorded: always walk from the entry page
    std::vector<DirPage> pages;
  };
  Directory& directory(const HandleDb& h, uint32_t entryPage) const;
  void dirPageAdded(uint32_t entryPage, uint32_t after, uint32_t id, uint64_t first) const;
  void dirFirstChanged(uint32_t entryPage, uint32_t id, uint64_t first) const;
  void dirPageRemoved(uint32_t entryPage, uint32_t id) const;
  Error setEntryKey(const HandleDb& h, uint32_t entryPage, EntryPos pos, ByteView key) const;
  struct EdgeBest;
  enum class EdgeWalk { Done, Stale, Unusable };
  std::pair<EdgeWalk, Error> lastEdge(const HandleDb& h, uint32_t entryPage, uint32_t keyWidth, EdgeBest& best) const;
  Located locate(const HandleDb& h, uint32_t entryPage, uint64_t t, bool wantCandidates) const;
  // Where the slot of t likely starts in a data page whose rows lie in [low, high], from the
  // shape of the last data page a lookup opened (0: no guess), and how many bytes from there
  // a lookup reads (the slot and the next slot's key). Only prefetches are placed by it.
  uint32_t slotGuess(uint64_t t, uint64_t low, std::optional<uint64_t> high) const;
  uint32_t slotReadLen() const;
  template <typename Visit>
  std::pair<bool, Error> visitRowPages(const HandleDb& h, uint32_t entryPage, ByteView indexKey, bool everyPage,
                                       Visit&& visit) const;

  mutable std::unordered_map<uint32_t, Directory> dirs_;
  // The slot count and slot stride of the last data page a lookup opened: where the next
  // lookup guesses its slot lies, for a prefetch only (any value is harmless).
  mutable uint32_t seenSlots_ = 0;
  mutable uint32_t seenStride_ = 0;
};

}  // namespace vorn::index
