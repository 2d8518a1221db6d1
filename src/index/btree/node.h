// B+tree node pages and the helpers that the primary-key and the secondary tree share.
//
// A node is one index page: the 32-byte IndexHead, then `Count` entries of `EntryLen`
// bytes packed from byte 32; UseSize = 32 + Count * EntryLen. Leaves are chained in key
// order through NextPage / PrePage; inner nodes carry no chain links. A node in memory is
// a private copy of its page: nothing reaches the file until btSave. Every save's error
// is passed up to the tree operation's caller.
//
// Nodes come from disk and may be damaged. btLoad checks every header field the trees
// rely on (kind, own page id, leaf flag, entry length, count against the page) before a
// node is handed out, and every descent is bounded by btMaxDepth, so a loop of child
// links ends in an error instead of an endless walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "vorn/options.h"
#include "storage/page.h"

namespace vorn::btree {
using page::HandleDb;

// No sane tree is deeper than this: a descent that goes further has met a link loop.
inline constexpr int btMaxDepth = 48;
// Entries start here; the entry area is the rest of the page.
inline constexpr uint32_t btEntriesOff = page::IndexHeadSize;
inline constexpr uint32_t btEntryArea = page::PageSize - page::IndexHeadSize;
// The longest entry a node may have: room for four in a page, so that a split always has
// halves and a new root its two entries. A node claiming longer ones is damaged.
inline constexpr uint32_t btMaxEntryLen = btEntryArea / 4;

struct btNode {
  page::PageBuf buf{};

  page::IndexHead info() { return page::IndexHead(std::span<uint8_t>(buf)); }
  page::ConstIndexHead info() const { return page::ConstIndexHead(std::span<const uint8_t>(buf)); }
  std::span<uint8_t> entries() { return std::span<uint8_t>(buf).subspan(btEntriesOff); }
  std::span<const uint8_t> entries() const { return std::span<const uint8_t>(buf).subspan(btEntriesOff); }

  bool isLeaf() const { return info().IsLeaf() == 1; }
  uint32_t pageID() const { return info().PageID(); }
  uint32_t count() const { return info().Count(); }
  uint32_t entryLen() const { return info().EntryLen(); }

  // Entry i (the caller keeps i < count()).
  std::span<uint8_t> entry(uint32_t i) { return entries().subspan(size_t{i} * entryLen(), entryLen()); }
  std::span<const uint8_t> entry(uint32_t i) const {
    return entries().subspan(size_t{i} * entryLen(), entryLen());
  }
  // Room for one more entry inside the page (independent of the fill factor).
  bool hasRoom() const { return btEntriesOff + size_t{count() + 1} * entryLen() <= page::PageSize; }
};

using NodePtr = std::unique_ptr<btNode>;

// One step of a descent: the inner node passed and the index of the entry followed.
struct btPathEntry {
  uint32_t nodePID;
  int64_t childIdx;
};
using btPath = std::vector<btPathEntry>;

// Unsigned bytewise order; when the common prefix is equal the shorter is smaller.
int btCmp(ByteView a, ByteView b);

// Options of one tree, fixed when the database opens and passed to every operation that
// may split or merge nodes.
struct TreeOptions {
  // How full, in percent, a node may grow before it splits; clamped to 50..100 where used.
  int fillFactor = DefaultBTreeFillFactor;
  // When not 0, the split threshold in bytes instead of the fill factor's share (at least
  // room for four entries is left to the trees to ensure): nodes smaller than a page, so
  // that tests reach deep trees with few keys. The database never sets it.
  uint32_t nodeBytes = 0;

  // The split threshold in bytes: the clamped fill factor's share of a page.
  uint32_t SplitThreshold() const;
  // The split threshold of a tree with entries of entryLen bytes: SplitThreshold(), raised
  // to room for four entries (as far as a page has it). A threshold that leaves room for one
  // or two only would split every node into halves of one entry, a fan-out of one, and each
  // split would then deepen the tree until no descent reached a leaf.
  uint32_t SplitThreshold(uint32_t entryLen) const;
};

// The tree a node belongs to (index/page_owner.h): the page id of the tree's first leaf,
// copied into every node made later; 0 in nodes written before owners existed.
uint32_t btOwner(const btNode& n);
void btSetOwner(btNode& n, uint32_t owner);
// A node reached from a node of tree `owner` must belong to it: "corrupt page N" when both
// record an owner and they differ.
Error btCheckOwner(const btNode& n, uint32_t owner);

// Reads and checks node pid. wantEntryLen 0 accepts any entry length from 5 to
// btMaxEntryLen; otherwise the node's must equal it. wantIndexType 0 accepts any index kind.
// A read error is passed up unchanged; a damaged node gives a "corrupt page" error.
std::pair<NodePtr, Error> btLoad(const HandleDb& h, uint32_t pid, uint32_t wantEntryLen = 0,
                                 uint8_t wantIndexType = 0);
// A fresh, empty node of tree `owner` on a page from NewPage; nothing is written until
// btSave. The first leaf of a new tree passes kNewTree and owns itself.
inline constexpr uint32_t kNewTree = UINT32_MAX;
NodePtr btNew(const HandleDb& h, bool isLeaf, uint8_t indexType, uint16_t entryLen, uint32_t owner);
// Saves the node's whole page; the page store's error is returned.
[[nodiscard]] Error btSave(const HandleDb& h, const btNode& n);

// Key and page id of a primary-style entry (the page id sits in the last 4 bytes).
ByteView btKey(ByteView entry);
uint32_t btPID(ByteView entry);
void btSetPID(std::span<uint8_t> entry, uint32_t pid);

// Inserts entry (min(size, EntryLen) bytes copied) at pos; the caller guarantees room.
void btInsEntry(btNode& n, ByteView entry, uint32_t pos);
void btRmEntry(btNode& n, uint32_t pos);
// Sets Count and UseSize together.
void btSetCount(btNode& n, uint32_t count);

// Splits leaf `leaf` while inserting entry at pos: the leaf keeps the first (Count+1)/2
// entries, a new leaf takes the rest and is linked after it in the chain (its successor's
// PrePage is fixed too). Both leaves are saved. Returns the new leaf, or the first save error.
std::pair<NodePtr, Error> btSplitLeaf(const HandleDb& h, btNode& leaf, ByteView entry, uint32_t pos);

// Calls fn(leaf) for the leftmost leaf and each following leaf along NextPage, in order,
// until fn returns false or the chain ends. The descent follows entry 0 of each inner
// node. Every leaf is checked (a page reached twice or a non-leaf in the chain is
// corruption). Errors: read errors unchanged, damaged pages as "corrupt page".
Error btWalkLeaves(const HandleDb& h, uint32_t rootPID, uint32_t wantEntryLen,
                   const std::function<bool(btNode&)>& fn);

// The leftmost leaf under pid.
std::pair<NodePtr, Error> btLeftmostLeaf(const HandleDb& h, uint32_t pid, uint32_t wantEntryLen);

}  // namespace vorn::btree
