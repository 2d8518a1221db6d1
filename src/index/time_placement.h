// Where the time index puts a row: placement on its data pages, and the pages it opens.
//
// A time index entry is the key of the row that opened a data page (the big-endian
// timestamp, EntryLen - 4 bytes) followed by the data page id (4 bytes, big-endian). The
// first 8 key bytes are the entry's begin time, compared as an unsigned 64-bit number, the
// same order as the entries' bytes.
//
// Placement keeps this invariant, which the handler's lookups rely on: with the entries of
// the whole chain in chain order e0 <= e1 <= ... (by begin time), every row on the data
// page of ei has a timestamp t with begin(ei) <= t <= begin(ei+1). So the rows of t lie on
// the page of the last entry with begin < t and on the pages of the entries with begin == t.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::timeindex {
using page::HandleDb;

// A time index key is at least the 8-byte big-endian timestamp.
inline const Error errShortTimeKey = Error::Named("time index key shorter than 8 bytes");

// Offset of the timestamp in a stored row: 8 bytes of primary key id, then the version byte.
inline constexpr uint32_t StoredKeyOffset = 9;
// An entry holds at least an 8-byte timestamp and a 4-byte page id.
inline constexpr uint32_t MinEntryLen = 12;

inline uint64_t entryBegin(ByteView entry) { return util::LoadBE64(entry, 0); }
inline uint32_t entryDataPage(ByteView entry) { return util::LoadBE32(entry, entry.size() - 4); }
// Page 0 is never a data page: an entry naming it (on chain page chainPage) is damage, for
// every operation of the index, never a page to skip or to replace by a new one.
inline Error errEntryNamesPageZero(uint32_t chainPage) {
  return Error::Corrupt(chainPage, "time index entry names page 0");
}

// Where a stored row went.
struct Placement {
  // New data pages that need entries right after the covering one, in chain order: each
  // page's id and the key part of its entry. At most one, except where long rows leave no
  // cut of a full page at which both parts fit: the page then splits into three or more.
  std::vector<std::pair<uint32_t, Bytes>> newPages;
  // Rows moved onto the pages of the entries after the covering one lower those entries'
  // keys: (k, key) for the k-th entry after it (0: the next one). Rows moved onto the
  // previous entry's page raise the covering entry's key to coverKey.
  std::vector<std::pair<uint32_t, Bytes>> nextKeys;
  bool coverKeyChanged = false;
  Bytes coverKey;
  Error err;
};

// The data pages of the entries around the covering one (0: none), which may take rows a
// full covering page cannot.
struct Neighbours {
  uint32_t prev = 0;
  std::span<const uint32_t> next;  // the next entries' pages, nearest first (a few at most)
};

// Puts storeRow (timestamp ts, entry key entryKey) on data page pageID, or on a new page
// when pageID is 0. When the page cannot take it, a neighbour with room takes the rows at
// the page's edge before any page is opened, so rows arriving out of order fill pages:
//   - a row at or after every live row on the page goes to the next entry's page when that
//     has room (the next entry's key comes down to the row's), else opens a new page;
//   - otherwise the live rows and the new one are ordered by timestamp; the page is
//     rewritten when they fit (deleted slots reclaimed); else the fewest top rows that make
//     the rest fit move to the next page, or the fewest bottom rows to the previous page
//     (the covering entry's key goes up to the first row staying), when that page has
//     room; else, when one of the next few pages has room, each page up to it passes its
//     latest row on to the page after it (a late row thus finds room near the newest
//     pages, which rows in time order leave with room); else the upper half moves to a
//     new page (where long rows leave no cut near the middle at which both halves fit, the
//     nearest cut that does; when there is none, the rows fill pages in order, each page
//     after the covering one new).
// Every changed page is saved. errRowTooLarge, with nothing written, for a row no page can
// hold; the first failed write or save otherwise.
Placement placeRow(const HandleDb& h, uint32_t pageID, uint64_t ts, ByteView entryKey, ByteView storeRow,
                   Neighbours nb = {});

// Makes a data page holding the stored row (pkID, rowData) and saves it.
std::pair<uint32_t, Error> createDataPageWithID(const HandleDb& h, uint64_t pkID, ByteView rowData);

// The stored row of a row: the 8 big-endian bytes of pkID, then the row bytes.
Bytes storedRow(uint64_t pkID, ByteView rowData);

}  // namespace vorn::timeindex
