// The composite index (kind 4): (key, primary key id) entries on a chain of index pages
// (docs/composite-index.md).
//
// Entries are kept in order across the whole chain, by key (whole 8-byte words, see
// composite_entry_page.h) and then by id: an entry goes to the page whose range covers it
// (from the page's first entry up to the next page's first), a full page splits by
// splicing a new page in right after it, and a page emptied by a delete leaves the chain
// and goes back to the free list (the entry page, which the index definition names, stays).
//
// The handler keeps one piece of state, a cache: per chain (by entry page), a directory of
// its pages with entries (each page's first entry and its id) in chain order, built by one
// walk of the chain on first use. An operation halves over the directory for the page to
// start at and checks that page before trusting it (still one of this chain's, the first
// entry before the one sought); a walk forward from there is exact whatever the
// directory says, so a stale directory (a statement rolled back) costs a rebuild, never a
// wrong answer.
//
// Chains written by earlier versions kept entries sorted only within a page. The walk that
// builds the directory tells them apart (an entry out of order across pages, pages without
// owners, mixed entry lengths); such a chain is used as before: found by walking it, with
// inserts going to a page known to have room. It is never converted.
//
// An index of the holding-key form (its definition's Flag bit 0) appends the row's holding
// key to every entry, after the id: (key part, id, holding key), in (key part, id) order.
// This handler's IndexHandler operations are those of the old form; HoldingKeyForm() gives
// the same chains' operations in the new form, whose keys carry the holding key (below).
// Only this version writes that form, so such a chain out of order is damage.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "index/chain_page.h"
#include "index/index_handler.h"
#include "index/range_scan.h"

namespace vorn::index {

// A read of the entries whose key starts with prefix (docs/composite-index.md), in
// (key, id) order with keys compared as the chain orders them, or the reverse.
struct CompositeScan {
  Bytes prefix;  // keys starting with these bytes (a key shorter than prefix never does)
  // Resume strictly after this (key, id) in the scan's direction; nullopt: from the start.
  std::optional<std::pair<Bytes, uint64_t>> after;
  bool descending = false;
  uint64_t target = 0;  // stop once this many entries were visited (0: all)
  bool holdingKeyForm = false;  // the chain's entries carry holding keys
};
// Visits one entry of a read in order: its key part, id and, in the holding-key form, its
// 8-byte holding key (empty otherwise). Views valid only during the call.
using CompositeVisitor = std::function<Error(ByteView key, uint64_t id, ByteView holdingKey)>;

// An entry found by CompositeHandler::FindEntry: its id and holding key (empty in the old form).
struct CompositeHit {
  uint64_t id = 0;
  Bytes holdingKey;
};

// What CheckCompositeChain found: the chain's pages and entries, whether the entries are in
// (key, id) order across the whole chain (every chain this version writes; one written
// earlier may not be), or the first entry out of key order within its page.
struct CompositeChainReport {
  uint64_t pages = 0;
  uint64_t entries = 0;
  bool ordered = true;
  Error err;
};
// Checks a composite chain: entries in key order within each page, the rule every version
// kept. Order across pages is reported, not required: the file does not say which version
// wrote a chain of the old form, and an earlier one's pages may hold any keys. A chain of
// the holding-key form is read with its longer entries (its caller requires the order).
CompositeChainReport CheckCompositeChain(const HandleDb& h, uint32_t entryPage, bool holdingKeyForm = false);

class CompositeHandler : public IndexHandler {
 public:
  // Adds the entry (indexKey, pkID); a key shorter than 8 bytes is zero-padded to 8, a key
  // longer than the chain's key part is cut to it. The first insert creates the entry page,
  // whose key part length is that key's. Reads one or two chain pages on an ordered chain.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // The 8 big-endian id bytes of an entry with the key (padded to the key part): the one of
  // pkID, or with AnyPK the smallest id under the key (any on an unordered chain) among the
  // entries with every byte of it, also the bytes after its last whole word, which take no
  // part in the order.
  // ErrNotFound on absence; a damaged page met gives its error.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // Removes the entry Find would find; ErrNotFound when none. A chain page it empties
  // (other than the entry page) is unlinked and freed.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Not supported by this kind: always ErrNotFound, reading nothing.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

  // Visits the entries of scan in order (no page function called during a visit). An
  // ordered chain is read from the page the directory names, forward or backward; an
  // unordered one is read whole and sorted. done: no entry of the scan lies beyond those
  // visited. A chain of the holding-key form (scan.holdingKeyForm) out of order is damage.
  RangeResult VisitPrefix(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                          const CompositeVisitor& visit) const;
  // The same with range_scan.h's EntryVisitor (key part and id).
  RangeResult VisitPrefix(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                          const EntryVisitor& visit) const;

  // The entry Find would find (key padded to the key part; of pkID, or with AnyPK the
  // smallest id under the key, every byte of it), with its holding key in the holding-key form.
  // ErrNotFound on absence; damage gives its error.
  std::pair<CompositeHit, Error> FindEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey, PKFilter pkID,
                                           bool holdingKeyForm) const;

  // The operations of indexes of the holding-key form, on the same chains and directories:
  // Insert, Find and Delete take the entry's key followed by the row's 8-byte holding key.
  // Insert stores (key, id, holding key); Find and Delete find the entry of (key, pkID) as
  // this handler does and report one carrying another holding key as Error::Corrupt (Find
  // then returns the id's 8 bytes). Update and FindAt: ErrNotFound.
  const IndexHandler& HoldingKeyForm() const { return held_; }

  // Whether the chain keeps its entries in order across pages (builds the directory).
  bool Ordered(const HandleDb& h, uint32_t entryPage, bool holdingKeyForm = false) const;

  CompositeHandler() : held_(*this) {}
  CompositeHandler(const CompositeHandler&) = delete;
  CompositeHandler& operator=(const CompositeHandler&) = delete;

  struct Spot;

 private:
  class Held : public IndexHandler {
   public:
    explicit Held(const CompositeHandler& c) : c_(c) {}
    std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                      ByteView rowData) const override;
    std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                 PKFilter pkID) const override;
    Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
    Error Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t) const override { return ErrNotFound; }
    // The header of the page the entry will likely go to, fetched (see prepareHeld).
    bool Prepares() const override { return true; }
    void Prepare(const HandleDb& h, uint32_t entryPage, ByteView keyStart) const override;

   private:
    const CompositeHandler& c_;
  };

  struct Directory {
    bool built = false;
    bool ordered = false;   // false: a chain of an earlier version, walked
    uint32_t tail = 0;      // bytes after the id in each entry: composite::holdingKeyLen in the holding-key form
    uint32_t entryLen = 0;  // of every page of an ordered chain
    uint32_t ordLen = 0;    // entryLen - tail: the key part and id, which order entries
    Error err;              // the damage the walk met when it could not be built
    // The pages with entries, in chain order: their ids, and their first entries (key part
    // and id, without a holding key) back to back, ordLen bytes each.
    std::vector<uint32_t> ids;
    Bytes firsts;
    // The first key word of each of those entries (0 for key parts shorter than a word,
    // which compare equal): a search compares these and reads firsts only on a tie, so it
    // touches a third of the memory.
    std::vector<uint64_t> words;

    size_t Size() const { return ids.size(); }
    ByteView First(size_t i) const { return ByteView(firsts).subspan(i * ordLen, ordLen); }
    uint64_t WordOf(ByteView e) const;
    void Set(size_t i, ByteView first);
    // The number of pages whose first entry is below e (or, inclusive, not above it).
    size_t Below(ByteView e, bool inclusive = false) const;
    void Insert(size_t i, uint32_t id, ByteView first);
    void Erase(size_t i);
    void Clear() {
      ids.clear();
      firsts.clear();
      words.clear();
    }
  };
  // The chain's directory for entries with tail bytes after the id, built when missing.
  // Not built (built false, err the damage) when the walk met damage: callers of the old
  // form then walk the chain, which reports it.
  Directory& directory(const HandleDb& h, uint32_t entryPage, uint32_t tail = 0) const;
  // The directory of a chain of the holding-key form, or the error that makes it unusable
  // (damage met, or entries out of order, which only damage makes in that form).
  std::pair<Directory*, Error> heldDirectory(const HandleDb& h, uint32_t entryPage) const;
  // Where target (key part and id, ordLen bytes) lies on an ordered chain: see composite_handler.cpp.
  // ranked false (an insert into a chain of the holding-key form, which goes to the page's
  // insert run): the page is found but not searched, Spot::pos only telling whether any
  // entry of it is below target (1) or none (0).
  Spot locate(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView target, bool ranked = true) const;
  void dirPut(Directory& d, uint32_t id, ByteView first) const;
  void dirRemove(Directory& d, uint32_t id) const;
  // Inserts (key, id) followed by hk (tail bytes; empty in the old form).
  std::pair<uint32_t, Error> insertOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView indexKey,
                                           uint64_t pkID, ByteView hk) const;
  // Held::Prepare: starts fetching the header of the page whose first key word is the
  // last below keyStart's, as the directory knows it (nothing without one built). A page
  // found by the first word alone may not be the insert's when words tie; a hint only.
  void prepareHeld(const HandleDb& h, uint32_t entryPage, ByteView keyStart) const;
  std::pair<uint32_t, Error> insertHeld(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                        ByteView hk) const;
  // The whole entry (with its tail) Find would find on an ordered chain.
  std::pair<Bytes, Error> findOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView indexKey,
                                      PKFilter pkID) const;
  // Removes the entry of (key, pkID); in the holding-key form (hk not empty) one whose
  // holding key is not hk is Error::Corrupt and stays.
  Error deleteOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView indexKey, PKFilter pkID,
                      ByteView hk) const;
  Error unlink(const HandleDb& h, uint32_t entryPage, Directory& d, const ChainPage& gone, uint32_t beforeID) const;
  RangeResult visitOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, const CompositeScan& scan,
                           const CompositeVisitor& visit, bool& stale) const;

  // Chains of earlier versions: inserts go to a page with room, kept per chain (by entry
  // page) from one walk and checked before use (composite_legacy.cpp).
  struct Room {
    bool built = false;
    bool off = false;                // pages without owners: walk for room
    uint32_t last = 0;               // the chain's last page
    std::vector<uint32_t> withRoom;  // pages that had room when last seen
  };
  Room& room(const HandleDb& h, uint32_t entryPage) const;
  std::pair<uint32_t, Error> insertUnordered(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                             uint64_t pkID) const;
  std::pair<uint32_t, Error> insertByWalk(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                          uint64_t pkID) const;
  std::pair<Bytes, Error> findByWalk(const HandleDb& h, uint32_t entryPage, ByteView indexKey, PKFilter pkID) const;
  Error deleteByWalk(const HandleDb& h, uint32_t entryPage, ByteView indexKey, PKFilter pkID) const;
  RangeResult visitByWalk(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                          const CompositeVisitor& visit) const;

  mutable std::unordered_map<uint32_t, Directory> dirs_;
  mutable std::unordered_map<uint32_t, Room> rooms_;
  Held held_;
};

}  // namespace vorn::index
