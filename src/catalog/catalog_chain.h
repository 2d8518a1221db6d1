// The page chains both catalogs are made of: a table catalog page (kind TableIndex) or an
// index catalog page (kind IndexMetaIndex) is the 20-byte PageHdr followed by records back
// to back from byte 20 up to UseSize; NextPage links the chain and 0 ends it.
#pragma once

#include <cstdint>
#include <utility>

#include "storage/page.h"
#include "vorn/errors.h"

namespace vorn::core {

// Fills out with an empty page of kind `type` (the PageHdr alone: its own id, UseSize 20)
// and saves it: a catalog page before its first record, or a table's first data and heap page.
Error InitEmptyPage(const page::HandleDb& h, page::PageType type, uint32_t pageID, page::PageSpan out);

// Where a new record goes: the page, and the record's offset in it.
struct CatalogSlot {
  uint32_t pageID = 0;
  uint32_t offset = 0;
};

// Checks a catalog page read from disk before any record of it is used.
using CheckCatalogPage = Error (*)(uint32_t pageID, const page::PageBuf& buf);

// Finds room for a record of `need` bytes at the end of the chain firstPage..lastPage and
// leaves the image of the page that takes it in buf: the last page, read and checked
// before anything is allocated (so a damaged page leaves the file as it was), or a fresh
// page linked after it when the record would run past the last one. A chain that does not
// exist yet (firstPage 0) gets its first page. firstPage and lastPage follow the chain.
// The caller writes the record into buf, raises UseSize and saves the page.
std::pair<CatalogSlot, Error> AppendSlot(const page::HandleDb& h, page::PageType type, CheckCatalogPage check,
                                         uint32_t& firstPage, uint32_t& lastPage, uint32_t need,
                                         page::PageBuf& buf);

}  // namespace vorn::core
