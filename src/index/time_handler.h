// The time index (kind 1): rows on row data pages, found by timestamp through entries on
// a chain of index pages (docs/time-index.md).
//
// Entries are kept in order across the whole chain, not only within a page: a new entry is
// inserted right after the entry that covered its row, and a full chain page is split by
// splicing a new page in right after it (at the end of the chain for rows arriving in time
// order, which appends a page). So a lookup reads chain pages from the entry page until the
// first page holding an entry later than the key, and then only the data pages that can
// hold the key's rows.
#pragma once

#include <vector>

#include "index/index_handler.h"

namespace vorn::index {

class TimeIndexHandler : public IndexHandler {
 public:
  // Stores the row (pkID, rowData) under the timestamp indexKey (at least 8 bytes; the first
  // 8 are compared, unsigned). The first insert creates the data page and the entry page.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // AnyPK: a copy of a stored row whose timestamp equals indexKey, from the data pages that
  // may hold that timestamp. A pkID: the row of pkID, looked for there first, then on every
  // data page. ErrNotFound on absence; a damaged chain or data page gives its error.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // Marks the row Search would find deleted; ErrNotFound when there is none. A data page
  // left without live rows is kept (its entry still names it).
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Replaces a row with timestamp oldKey (the one of pkID when several share it) by the
  // stored row (pkID, rowData): in place when the timestamp stays, otherwise the old row is
  // deleted and the new one placed by its timestamp. ErrNotFound when no row has oldKey;
  // errRowTooLarge when an in-place row would not fit its slot.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

  // The data pages that may hold rows of timestamp key (read from the chain), in chain order.
  static std::pair<std::vector<uint32_t>, Error> CandidatePages(const HandleDb& h, uint32_t entryPage,
                                                                ByteView key);
};

}  // namespace vorn::index
