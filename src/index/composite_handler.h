// The composite index (kind 4): (key, primary key id) entries on a chain of index pages,
// sorted within each page. A new entry goes into the first page with room; a page is
// appended when none has. Pages stay in the chain when emptied and take entries again.
#pragma once

#include <memory>

#include "index/registry.h"

namespace vorn::index {

class ComposeChainHandler : public IndexHandler {
 public:
  // Adds the entry (indexKey, pkID); a key shorter than 8 bytes is zero-padded to 8. The
  // first insert creates the entry page, whose key part length is that key's.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) override;
  // The 8 big-endian id bytes of an entry with the key (padded to each page's key part).
  std::pair<Bytes, bool> Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) override;
  // Removes one entry with the key; ErrNotFound when none.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) override;
  // Not supported by this kind: always ErrNotFound, reading nothing.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) override;
  // The 8 id bytes when the entry (indexKey, pkID) exists.
  std::pair<Bytes, bool> SearchEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                     uint64_t pkID) override;
  // Removes exactly the entry (indexKey, pkID); ErrNotFound when absent.
  Error DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID) override;

 private:
  std::unique_ptr<IDateEntry> getDataEntry() const;
};

// The entry codec of kind 4; DataEntry gives a composepage::ComposeEntryPage.
class ComposeEntry : public IEntry {
 public:
  std::unique_ptr<IDateEntry> DataEntry() const override;
};

}  // namespace vorn::index
