// The secondary B+tree: a fixed-length key of L bytes mapped to a row's primary key id,
// repeats allowed. Leaf entries are (key, pkID as 8 bytes big-endian); inner entries are
// (key, 4 zero bytes, child page id big-endian). EntryLen = L + 8 in every node, fixed by
// the first insert. In an inner node each entry's key from entry 1 on is a lower bound
// for its child; entry 0's key is never read. A key equal to a separator routes right.
//
// Runs of equal keys may span several leaves: a split inside a run leaves its first part
// at the end of the left leaf while routing sends the key to the right one. Search and
// delete therefore continue leftwards along PrePage while the run may go on, so every
// stored (key, pkID) stays reachable. A delete that empties a leaf unlinks and frees it
// (and inner nodes left without entries), so no search walks it later; a leaf left under
// half full merges with a neighbour that it fits with, under-full inner nodes merge or
// share, and a root left with one child takes its child's image (docs/btree.md).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "vorn/errors.h"
#include "index/btree/node.h"
#include "index/btree/primary.h"

namespace vorn::btree {

// The longest entry a node takes: room for a few per node, so a split has two halves.
inline constexpr size_t SBTMaxEntryLen = btMaxEntryLen;

// The leaf entry of (key, pkID): the key's bytes, then pkID as 8 bytes big-endian, written
// to out (key.size() + 8 bytes). Inserts and the bulk builder both make entries here.
void SBTPutEntry(std::span<uint8_t> out, ByteView key, uint64_t pkID);
Bytes SBTEntry(ByteView key, uint64_t pkID);

// The holding-key form: a tree whose key is (field key, holding key), the holding key
// being the first 8 bytes of the row's first field (its timestamp or primary key), zero-
// padded. SBTHoldingKey makes it from that field's bytes.
inline constexpr uint32_t SBTHoldingKeyLen = 8;
Bytes SBTHoldingKey(ByteView firstField);

// Stores entry (key of L bytes, then the 8-byte big-endian pkID); returns the root id to
// keep. An entry whose key part is shorter than the tree's L is zero-padded to L; a longer
// one is refused with ErrKeyLength. Repeated (key, pkID) pairs are stored again.
// Nodes split when they pass opts' split threshold.
std::pair<uint32_t, Error> SBTInsert(uint32_t rootPID, ByteView entry, const HandleDb& h, const TreeOptions& opts);

// The pkID of one entry stored under key (a key shorter than L is zero-padded, a longer
// one is never found); (0, false) when none, or when a page is unreadable or damaged.
std::pair<uint64_t, bool> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& h);

// Removes exactly the entry (key, pkID), wherever its run lies, and keeps the tree dense
// by opts' split threshold. Returns rootPID as passed in; ErrNotFound when there is no
// such entry (nothing written), or a read / corruption error.
std::pair<uint32_t, Error> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID,
                                             const HandleDb& h, const TreeOptions& opts = TreeOptions{});

// The first leaf entry (whole: key, then the 8-byte pkID) whose key begins with prefix, for
// a lookup by field key alone in a tree of the holding-key form. ErrNotFound when none; a
// read error or damage is passed up.
std::pair<Bytes, Error> SBTFindPrefix(uint32_t rootPID, ByteView prefix, const HandleDb& h);

// As SBTSearch, but absence is ErrNotFound and a read error or damage is passed up.
std::pair<uint64_t, Error> SBTFind(uint32_t rootPID, ByteView key, const HandleDb& h);
// No error when the entry (key, pkID) is stored; ErrNotFound when it is not; a read error
// or damage is passed up.
Error SBTFindEntry(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& h);
// True when the entry (key, pkID) is stored (a read error or damage counts as absent).
bool SBTContains(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& h);

// The tree's key length L (from its root); 0 for an empty tree.
std::pair<uint32_t, Error> SBTKeyLen(uint32_t rootPID, const HandleDb& h);

}  // namespace vorn::btree
