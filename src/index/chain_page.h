// Index chain pages: a forward-linked list of pages of fixed-length entries, shared by the
// time index and the composite index.
//
// Layout: the 32-byte IndexHead (Type 5, PrePage 0, NextPage = next chain page or 0,
// UseSize = 32 + Count * EntryLen, IndexType = the kind of the index the chain belongs to
// (1 time, 4 composite; 0 in older files), IsLeaf 1), then Count entries of EntryLen
// bytes, packed and sorted within the page. A page takes one more entry while
// UseSize + EntryLen <= 16384.
//
// Chain pages come from disk: readChainPage checks the header before any entry is touched,
// and ChainWalk refuses to visit a page twice, so a looping chain ends in an error.
//
// Owner (index/page_owner.h): every chain page records the id of its chain's entry page
// (the chain's first page, which never changes). ChainWalk refuses a page whose owner is
// another chain's, so a damaged link never leads one index to read or write another's
// pages. Pages written before the owner existed carry 0: no owner recorded, accepted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::index {
using page::HandleDb;

inline constexpr uint32_t ChainEntryRoom = page::PageSize - page::IndexHeadSize;  // 16352

// Where an entry of a chain lies: chain page and position on it.
struct EntryPos {
  uint32_t chainPage = 0;
  uint32_t idx = 0;
};

// One chain page with its header checked: read into a private buffer (buf), or seen in
// place in the page store's image (view; buf empty), which is valid only until the next
// page function call and is never written.
struct ChainPage {
  uint32_t id = 0;
  std::unique_ptr<page::PageBuf> buf;
  const uint8_t* view = nullptr;
  uint32_t entryLen = 0;
  uint32_t count = 0;
  uint32_t next = 0;

  // Entry i for reading, in either form.
  std::span<const uint8_t> EntryAt(uint32_t i) const {
    const uint8_t* d = buf ? buf->data() : view;
    return std::span<const uint8_t>(d + 32 + static_cast<size_t>(i) * entryLen, entryLen);
  }
  // The whole page image, in either form.
  std::span<const uint8_t> Image() const { return std::span<const uint8_t>(buf ? buf->data() : view, page::PageSize); }
  // The rest is for pages read into buf.

  page::IndexHead Head() const { return page::IndexHead(std::span<uint8_t>(*buf)); }
  std::span<uint8_t> Entries() const { return std::span<uint8_t>(*buf).subspan(32, count * entryLen); }
  std::span<uint8_t> Entry(uint32_t i) const {
    return std::span<uint8_t>(*buf).subspan(32 + i * entryLen, entryLen);
  }
  bool HasRoom() const { return 32 + (count + 1) * entryLen <= page::PageSize; }
  // Writes count, UseSize and NextPage back into the header and saves the page, returning
  // the page store's error.
  [[nodiscard]] Error Save(const HandleDb& h) const;
};

// The owner recorded in a chain page's header (0: none), and setting it.
uint32_t ChainOwner(std::span<const uint8_t> page);
void SetChainOwner(std::span<uint8_t> page, uint32_t owner);
// Whether page p, met first by a walk from start, a page a chain directory of entryPage
// named, is no longer that chain's: it records another owner or none (a page a
// rolled-back statement added may since belong to another chain, whose pages record no
// owner in files of earlier versions). The directory is then rebuilt, not trusted.
inline bool ForeignStart(const ChainPage& p, uint32_t start, uint32_t entryPage) {
  return p.id == start && start != entryPage && ChainOwner(p.Image()) != entryPage;
}

// Reads chain page id. The read error is passed up unchanged; a page that is not a chain
// page, carries another page id, whose entry length is below minEntryLen, whose entries
// overrun the page or whose UseSize does not match its count gives "corrupt page N: ...".
std::pair<ChainPage, Error> readChainPage(const HandleDb& h, uint32_t id, uint32_t minEntryLen);
// As readChainPage, seen in place (a view, valid until the next page function call).
std::pair<ChainPage, Error> viewChainPage(const HandleDb& h, uint32_t id, uint32_t minEntryLen);

// Walks a chain from its entry page, reading each page once. Next() returns the next page,
// {page with id 0, no error} at the end of the chain, or the error that stopped the walk.
// An in-place walk returns views (see ChainPage): the caller reads each page before
// asking for the next and calls no other page function meanwhile.
class ChainWalk {
 public:
  // kind: the index kind the chain's pages must record (or 0 there); 0 checks none.
  ChainWalk(const HandleDb& h, uint32_t entryPage, uint32_t minEntryLen, bool inPlace = false, uint8_t kind = 0)
      : h_(h), next_(entryPage), owner_(entryPage), minEntryLen_(minEntryLen), inPlace_(inPlace), kind_(kind) {}
  std::pair<ChainPage, Error> Next();
  // Starts the walk at a page of the chain other than its entry page (before the first
  // Next): pages are still checked to belong to the entry page's chain.
  void StartAt(uint32_t id) { next_ = id; }
  // The id of the last page returned (0 before the first).
  uint32_t Last() const { return last_; }

 private:
  const HandleDb& h_;
  uint32_t next_;
  uint32_t owner_;  // the entry page: every page of the chain names it (or 0)
  uint32_t minEntryLen_;
  bool inPlace_;
  uint8_t kind_;
  uint32_t last_ = 0;
  // Pages visited: a short list first, a set once the chain is long.
  std::array<uint32_t, 32> seenFew_{};
  uint32_t seenCount_ = 0;
  std::unordered_set<uint32_t> seen_;
};

// Makes a new chain page of an index of this kind holding one entry. When entryPage is 0
// the new page becomes the entry page; otherwise it is linked after lastIdxPageID (which
// callers pass as the last page of the chain). Returns the new page's id, or the first
// failed read or save.
std::pair<uint32_t, Error> writeToNewIndexPage(const HandleDb& h, uint32_t& entryPage, ByteView entry,
                                               uint32_t lastIdxPageID, uint8_t kind = 0);

// Inserts entry at position pos of page p, keeping the chain's entries in order: when p is
// full, the entries from pos on move to a new chain page linked right after p, and the
// entry takes position pos on p. Saves every changed page; the first failed save is returned.
// When a page was spliced in, *newPage receives its id (0 otherwise).
Error insertEntryAt(const HandleDb& h, ChainPage& p, uint32_t pos, ByteView entry, uint32_t* newPage = nullptr);

// Removes entry pos of page p (read into its buffer), closing the gap, and saves p.
Error removeEntryAt(const HandleDb& h, ChainPage& p, uint32_t pos);
// Removes the n entries from pos on, closing the gap, and saves p once.
Error removeEntriesAt(const HandleDb& h, ChainPage& p, uint32_t pos, uint32_t n);

}  // namespace vorn::index
