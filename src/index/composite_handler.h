// The composite index (kind 4): (key, primary key id) entries on a chain of index pages,
// sorted within each page. A new entry goes into a page with room; a page is appended when
// none has. Pages stay in the chain when emptied and take entries again.
//
// Which pages have room is kept in memory per chain (by entry page), found by one walk of
// the chain on first use and kept as entries come and go, so an insert reads one page
// instead of the chain up to the first page with room. It is a hint checked before use: a
// page must still be one of this chain's (its owner is the entry page), and the page
// appended after must still end the chain; otherwise it is rebuilt. Chains written before
// pages recorded their owner keep the walk.
#pragma once

#include <unordered_map>
#include <vector>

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

 private:
  struct Room {
    bool built = false;
    bool off = false;               // pages without owners: walk for room
    uint32_t last = 0;              // the chain's last page
    std::vector<uint32_t> withRoom;  // pages that had room when last seen
  };
  Room& room(const HandleDb& h, uint32_t entryPage) const;
  std::pair<uint32_t, Error> insertByWalk(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                          uint64_t pkID) const;
  mutable std::unordered_map<uint32_t, Room> rooms_;
};

}  // namespace vorn::index
