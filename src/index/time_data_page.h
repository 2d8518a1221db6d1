// Time index page operations.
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

#include "vorn/errors.h"
#include "index/registry.h"
#include "storage/page.h"

namespace vorn::timeindex {
using page::HandleDb;

inline const Error errNeedNewEntry = Error::Named("need new index entry");
inline const Error errRowNotFound = Error::Named("row not found");
// A time index key is at least the 8-byte big-endian timestamp.
inline const Error errShortTimeKey = Error::Named("time index key shorter than 8 bytes");

// Offset of the timestamp in a stored row: 8 bytes of primary key id, then the version byte.
inline constexpr uint32_t StoredKeyOffset = 9;
// An entry holds at least an 8-byte timestamp and a 4-byte page id.
inline constexpr uint32_t MinEntryLen = 12;

inline uint64_t entryBegin(ByteView entry) { return util::LoadBE64(entry, 0); }
inline uint32_t entryDataPage(ByteView entry) { return util::LoadBE32(entry, entry.size() - 4); }

// The data page of the last of the first n entries whose begin time is not greater than the
// key's (unsigned), entry 0's when the key is below every begin time; 0 with no entries.
// n is clipped to the entries the window holds.
uint32_t findDataPageByTime(std::span<const uint8_t> entries, uint32_t entryLen, uint32_t n, ByteView key);

// Where a stored row went.
struct Placement {
  uint32_t newPageID = 0;  // a new data page that needs an entry, or 0
  Bytes newEntryKey;       // the key part of that entry
  Error err;
};

// Puts storeRow (timestamp ts, entry key entryKey) on data page pageID, or on a new page
// when pageID is 0. When the page cannot take it: a row at or after every live row on the
// page opens a new page; otherwise the live rows and the new one are ordered by timestamp
// and the upper part moves to a new page (the lower part, compacted, stays). Every changed
// page is saved. errRowTooLarge, with nothing written, for a row no page can hold.
Placement placeRow(const HandleDb& h, uint32_t pageID, uint64_t ts, ByteView entryKey, ByteView storeRow);

// Makes a data page holding the stored row (pkID, rowData) and saves it.
std::pair<uint32_t, Error> createDataPageWithID(const HandleDb& h, uint64_t pkID, ByteView rowData);

// Page-level operations over the entries of one chain page.
class TimeDataPage : public index::IDateEntry {
 public:
  // A data page holding rowData behind a zero primary key slot: this interface carries no
  // id. The handler opens an index with createDataPageWithID instead.
  std::pair<uint32_t, Error> CreateDataPage(const HandleDb& h, ByteView key, ByteView rowData) override;
  // Deletes the first row with the key's timestamp on the covering data page; "row not found".
  Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key) override;
  // Places the row on the covering data page of the first count entries. When it opened a
  // new page, returns errNeedNewEntry and writes the new entry (key part, page id) at entry
  // position count when the window has room for it, or only the page id when the window
  // has just 4 spare bytes.
  Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, uint32_t count,
               ByteView key, uint64_t pkID, ByteView rowData) override;
  // A copy of the first row with the key's timestamp on the covering data page.
  std::pair<Bytes, bool> Search(const HandleDb& h, std::span<const uint8_t> indexEntries, uint32_t entryLen,
                                ByteView key) override;
  // Overwrites the first row with the key's timestamp on the covering data page with
  // (pkID, rowData): errNotFound, errRowTooLarge, or "row not found" with no entries.
  Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key,
               uint64_t pkID, ByteView rowData) override;
};

// The stored row of a row: the 8 big-endian bytes of pkID, then the row bytes.
Bytes storedRow(uint64_t pkID, ByteView rowData);

}  // namespace vorn::timeindex
