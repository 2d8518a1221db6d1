// The secondary B+tree index (kinds IndexTypeStr and IndexTypeBTree): a thin adapter that
// builds (key, pkID) entries for the secondary tree and keeps the root id current. The
// index keeps no rows; a search yields the 8 big-endian bytes of a primary key id.
#pragma once

#include <cstdint>
#include <utility>

#include "vorn/errors.h"
#include "index/registry.h"

namespace vorn::index {

class BTreeHandler : public IndexHandler {
 public:
  // Adds the entry (indexKey, pkID); rowData is not used.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) override;
  // The 8 big-endian bytes of a primary key id stored under indexKey.
  std::pair<Bytes, bool> Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) override;
  // Removes the entry whose id a search for indexKey reports; ErrNotFound when none.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) override;
  // Removes the entry of pkID under oldKey and stores (oldKey, pkID) again. When no entry of
  // pkID is under oldKey: ErrNotFound, nothing inserted.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) override;

  // The 8 id bytes when the entry (indexKey, pkID) exists.
  std::pair<Bytes, bool> SearchEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                     uint64_t pkID) override;
  // Removes exactly the entry (indexKey, pkID); ErrNotFound when absent.
  Error DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID) override;
};

}  // namespace vorn::index
