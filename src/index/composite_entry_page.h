// Composite index page operations.
//
// A composite entry is a key part of EntryLen - 8 bytes, read as consecutive 8-byte
// big-endian unsigned words, followed by the row's primary key id (8 bytes, big-endian).
// In the holding-key form (docs/composite-index.md) the id is followed by the row's 8-byte
// holding key, which takes no part in the order: the key part is EntryLen - 16 bytes, and
// (key part, id), the entry's first EntryLen - 8 bytes, orders entries in either form.
// Entries on a chain page are sorted by key part. Chains written by this version keep them
// in (key, id) order across the whole chain (composite_handler.h); earlier ones left equal
// keys in no particular order and pages in none. Keys shorter than the key part are zero-padded to it before any comparison, so a short
// key compares by its bytes; bytes after the last whole word take no part.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "index/chain_page.h"
#include "index/index_handler.h"

namespace vorn::composite {

inline constexpr uint32_t pkIDLen = 8;
// A composite entry holds at least one key byte and the 8-byte id.
inline constexpr uint32_t MinEntryLen = pkIDLen + 1;
// The shortest key part: one whole word. Shorter keys are zero-padded to it.
inline constexpr uint32_t MinKeyPart = 8;
// The holding key after the id of an entry of the holding-key form.
inline constexpr uint32_t holdingKeyLen = 8;
// An entry of the holding-key form holds at least one key word, the id and the holding key.
inline constexpr uint32_t MinHeldEntryLen = MinKeyPart + pkIDLen + holdingKeyLen;
// The bytes after the id in each entry of a chain of that form (0 or holdingKeyLen), and
// the shortest entry such a chain may have.
inline constexpr uint32_t tailOf(bool holdingKeyForm) { return holdingKeyForm ? holdingKeyLen : 0; }
inline constexpr uint32_t minEntryLen(uint32_t tail) { return tail == 0 ? MinEntryLen : MinHeldEntryLen; }

// Compares key part a with key b over the whole words of a's length: -1, 0 or 1. b must be
// at least as long as a (see padKey).
int compareKey(ByteView a, ByteView b);

// The key cut or zero-padded to keyPartLen bytes.
Bytes padKey(ByteView key, uint32_t keyPartLen);

// The entry (key cut or padded to entryLen - 8 bytes, then id big-endian).
Bytes makeEntry(ByteView key, uint64_t id, uint32_t entryLen);
// Compares two entries of one length, without a holding key, by key part (compareKey),
// then by id.
int compareEntry(ByteView a, ByteView b);
// The first entry of page p (any form) not below e, an entry without a holding key
// (p.count when none): entries of p compare by their first e.size() bytes.
uint32_t lowerBoundEntry(const index::ChainPage& p, ByteView e);
// The same over the n entries from begin on, sorted: an offset in [0, n].
uint32_t lowerBoundEntry(const index::ChainPage& p, ByteView e, uint32_t begin, uint32_t n);

// Insert runs (docs/composite-index.md, "Insert runs"): a chain page of the holding-key
// form keeps its last R entries as a second sorted run, R recorded in the header's PrePage
// field (bytes 8..11), 0 in every page written before runs existed.
inline constexpr uint32_t insertRunMax = 64;    // the longest run a page may record
inline constexpr uint32_t insertRunMerge = 48;  // a run this long is merged by the next insert
inline constexpr uint32_t insertRunOffset = 8;  // its header field
// The insert run length recorded in p, checked: above insertRunMax or the page's count
// gives "corrupt page N: ...".
std::pair<uint32_t, Error> insertRunOf(const index::ChainPage& p);
// The same for a page of a chain whose entries carry tail bytes after the id: only chains
// of the holding-key form (tail > 0) have insert runs; any other page has none.
std::pair<uint32_t, Error> insertRunOf(const index::ChainPage& p, uint32_t tail);
void setInsertRun(std::span<uint8_t> page, uint32_t run);

// A chain page's entries in (key, id) order: the merge of its main run (the first
// count - run entries) and its insert run (the rest), entries compared by their first
// ordLen bytes. With run 0 it is the page as it lies, at no cost. Valid while p is.
class RunView {
 public:
  RunView(const index::ChainPage& p, uint32_t run, uint32_t ordLen) : p_(p), run_(run), ordLen_(ordLen) {}
  uint32_t Count() const { return p_.count; }
  uint32_t Run() const { return run_; }
  uint32_t MainLen() const { return p_.count - run_; }
  // The smallest and largest entry (Count() > 0).
  ByteView First() const;
  ByteView Last() const;
  // Where the first entry not below e (ordLen bytes) lies: its rank in the merged order
  // (the number of entries below e), its slot on the page (Count() when none), and the
  // first entry not below e within each run (offsets into the run).
  struct Bound {
    uint32_t rank = 0, slot = 0, mainPos = 0, runPos = 0;
  };
  Bound LowerBound(ByteView e) const;
  // The first entry of the insert run not below e (an offset into the run).
  uint32_t RunLowerBound(ByteView e) const;
  // Whether the page's first entry is below e (the main run's first, on the header's cache
  // line, settles it when it is below), and whether its last is below e (the insert run's
  // last, fetched with the run, settles it when it is not); Count() > 0.
  bool FirstBelow(ByteView e) const;
  bool LastBelow(ByteView e) const;
  // Asks the CPU to bring the insert run's lines in, all at once: a page read in no key
  // order is cold, and a halving over the run would wait for each probe's line in turn.
  void PrefetchRun() const;
  // The slot of the entry of rank i (< Count()), and that entry. The first call on a page
  // with a run merges the runs' order (one pass over the page).
  uint32_t SlotOf(uint32_t i) const;
  ByteView At(uint32_t i) const { return p_.EntryAt(SlotOf(i)); }
  // The main run's entries from main position from on, the insert run's and entry (a whole
  // entry, or empty for none), merged in order into out, back to back.
  void Merge(uint32_t from, ByteView entry, Bytes& out) const;

 private:
  bool below(uint32_t a, uint32_t b) const;  // slot a's entry below slot b's
  const index::ChainPage& p_;
  uint32_t run_;
  uint32_t ordLen_;
  mutable std::vector<uint16_t> order_;
};

// The entries of one composite chain page read into its buffer (the page must have an
// entry length above pkIDLen, as a chain walk with that minimum guarantees). Changes stay
// in the buffer and in the page's count until the caller saves the page.
class CompositeEntryPage {
 public:
  explicit CompositeEntryPage(index::ChainPage& p) : p_(p) {}

  // Position of an entry with the key, and of pkID unless AnyPK (then one with every byte
  // of the key, also those after its last whole word); Count when none.
  uint32_t Find(ByteView key, index::PKFilter pkID) const;
  // Inserts (key, pkID) in key order, before equal keys.
  Error Insert(ByteView key, uint64_t pkID);
  // Removes the entry at pos (< Count); the freed slot at the end is zeroed.
  void Remove(uint32_t pos);
  // The 8 big-endian id bytes of the entry at pos.
  Bytes IDAt(uint32_t pos) const;

 private:
  uint32_t keyLen() const { return p_.entryLen - pkIDLen; }
  // Index of the first entry whose key part is not less than the padded key (Count when none).
  uint32_t lowerBound(ByteView paddedKey) const;

  index::ChainPage& p_;
};

}  // namespace vorn::composite
