/*
 * Grows page chains at their tail. Only the last page is read, however long the chain is, so
 * lastPage must be its true end: with a stale value, the link to the pages after it could be
 * overwritten. InitEmptyPage makes both a chain's first page and each one added.
 */
#include "catalog/catalog_chain.h"

#include <algorithm>

namespace vorn::core {

Error InitEmptyPage(const page::HandleDb& h, page::PageType type, uint32_t pageID, page::PageSpan out) {
  std::fill(out.begin(), out.end(), 0);
  page::PageHdr hdr(out);
  hdr.SetType(type);
  hdr.SetPageID(pageID);
  hdr.SetUseSize(page::PageHdrSize);
  return h.SavePage(pageID, out);
}

std::pair<CatalogSlot, Error> AppendSlot(const page::HandleDb& h, page::PageType type, CheckCatalogPage check,
                                         uint32_t& firstPage, uint32_t& lastPage, uint32_t need,
                                         page::PageBuf& buf) {
  uint32_t cur = lastPage;
  if (firstPage != 0) {
    if (Error err = h.ReadPage(cur, buf)) return {{}, err};
    if (Error err = check(cur, buf)) return {{}, err};
  } else {
    cur = h.NewPage();
    if (Error err = InitEmptyPage(h, type, cur, buf)) return {{}, err};
    firstPage = cur;
    lastPage = cur;
  }
  uint32_t off = page::ConstPageHdr(std::span<const uint8_t>(buf)).UseSize();
  // A record may end exactly at the page end. After 272 records of 60 bytes off is 16340, and
  // 16340 + 60 = 16400 exceeds 16384, so the next one opens a page.
  if (off + need > page::PageSize) {
    const uint32_t next = h.NewPage();
    page::PageBuf fresh;
    // Saved before the old page links to it, so a failure here leaves the chain ending where it
    // did.
    if (Error err = InitEmptyPage(h, type, next, fresh)) return {{}, err};
    page::PageHdr(buf).SetNextPage(next);
    if (Error err = h.SavePage(cur, buf)) return {{}, err};
    lastPage = next;
    cur = next;
    buf = fresh;
    off = page::PageHdrSize;
  }
  return {CatalogSlot{cur, off}, Error()};
}

}  // namespace vorn::core
