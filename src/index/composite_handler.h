// The composite index (kind 4): (key, primary key id) entries on a chain of index pages,
// sorted within each page. A new entry goes into the first page with room; a page is
// appended when none has. Pages stay in the chain when emptied and take entries again.
#pragma once

#include "index/index_handler.h"

namespace vorn::index {

class CompositeHandler : public IndexHandler {
 public:
  // Adds the entry (indexKey, pkID); a key shorter than 8 bytes is zero-padded to 8. The
  // first insert creates the entry page, whose key part length is that key's.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // The 8 big-endian id bytes of an entry with the key (padded to each page's key part),
  // and of pkID unless AnyPK. ErrNotFound on absence; a damaged chain gives its error.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // Removes the entry Search would find; ErrNotFound when none.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Not supported by this kind: always ErrNotFound, reading nothing.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;
};

}  // namespace vorn::index
