// The primary-key B+tree: an 8-byte key mapped to the page id of the row data page that
// holds the row. Entries are 12 bytes (key, then the page id big-endian) in leaves and
// inner nodes alike. In an inner node each entry's key is an exclusive upper bound for
// its child; the last entry takes everything above the key before it and its own key is
// never read. Keys inside a leaf ascend strictly.
//
// The root id belongs to the caller: it passes it into every operation and keeps the one
// an insert returns. Only an insert changes it (first leaf, or a split reaching the root);
// a delete that shrinks the tree keeps the root on its page.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/errors.h"
#include "index/btree/node.h"
#include "index/data_page.h"

namespace vorn::btree {

inline constexpr uint16_t btPKEntryLen = 12;
inline constexpr uint32_t btPKKeyLen = 8;

// A key whose length does not fit the tree (primary keys are exactly 8 bytes).
inline const Error ErrKeyLength = Error::Named("key length does not match the index");

struct PKInsertResult {
  uint32_t root;      // the root id to keep from now on
  uint32_t existing;  // the data page already mapped to the key (when found)
  bool found;         // the key was already present; nothing was written
  Error err;
};

struct PKLookup {
  uint32_t dpID;
  bool found;
  Error err;  // a read error or a damaged node on the way down
};

// The data page id stored under key; (0, false) for an empty tree, an absent key, a key
// that is not 8 bytes, or a page that cannot be read or is damaged.
std::pair<uint32_t, bool> BTreePKSearch(uint32_t rootPID, ByteView key, const HandleDb& h);
// As BTreePKSearch, but reports read errors and damage instead of folding them into absence.
PKLookup BTreePKLookup(uint32_t rootPID, ByteView key, const HandleDb& h);

// The entry covering key when the tree maps key ranges to pages (entry i covers the keys
// from its own key up to the next entry's): the entry with the greatest key not above key.
// When every entry is above key, the first entry, with `below` set. found is false for an
// empty tree or a key that is not 8 bytes. Read errors and damage are passed up.
struct PKFloor {
  Bytes key;  // the entry's own key
  uint32_t dpID = 0;
  bool found = false;
  bool below = false;
  Error err;
};
PKFloor BTreePKFloor(uint32_t rootPID, ByteView key, const HandleDb& h);
// The entry after the one stored under key (found false when that entry is the last, or
// key is not stored).
PKFloor BTreePKNext(uint32_t rootPID, ByteView key, const HandleDb& h);

// Maps key to dpID. A key already present writes nothing and returns found with the page
// id stored for it. Keys must be 8 bytes (ErrKeyLength otherwise, nothing written).
// Nodes split when they pass opts' split threshold.
PKInsertResult BTreePKInsert(uint32_t rootPID, ByteView key, uint32_t dpID, const HandleDb& h,
                             const TreeOptions& opts);

struct PKDeleteResult {
  uint32_t root;  // always the root passed in: deletion never changes it
  uint32_t dpID;  // the data page id the removed entry carried
  Error err;      // ErrNotFound when the key is absent or the tree is empty
};

// Removes key and keeps the tree dense (docs/btree.md, "Deleting"): neighbour leaves that
// fit one node together merge, an emptied leaf leaves the tree, an under-full inner node
// merges with or shares with a neighbour, a root left with one child takes its child's
// image. Every page taken out of the tree is freed. The root's page id never changes.
PKDeleteResult BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& h, const TreeOptions& opts);

// ---- Scans over the data pages the leaves name, in leaf-chain (key) order. ----

// Each data page id once, in the order of its first entry; the ids collected so far when
// a leaf cannot be read.
std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t rootPID);
// As GetDataPageIDs, with the error that ended the walk (read error or damage).
std::pair<std::vector<uint32_t>, Error> DataPageIDs(const HandleDb& h, uint32_t rootPID);
// Deletes a row with del, which marks the row it wants deleted on the data page it is
// given (not saving it) and returns ErrNotFound when the page holds none. The page the tree
// maps key to is tried first, then every data page of the tree in key order. A data page
// left without live rows loses the tree entry that names it (its own key, which need not
// be `key`) and is freed; otherwise it is saved. ErrNotFound when no page holds the row;
// del's other errors, read errors and save errors are passed up.
Error DeleteRowAndPage(uint32_t& rootPID, const HandleDb& h, const TreeOptions& opts, ByteView key,
                       const std::function<Error(datapage::DataPage&)>& del);
// Replaces the row with primary key pkKeyBE on the first data page where it fits;
// ErrNotFound when no page holds it or it fits nowhere; a failed save is passed up.
Error ScanAndUpdate(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE, ByteView storeRowData);
// A copy of the stored row with primary key pkKeyBE from any data page of the tree;
// ErrNotFound when none holds it; a read error or damage is passed up.
std::pair<Bytes, Error> ScanFind(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE);
// As ScanFind, with every error counted as absence.
std::pair<Bytes, bool> ScanFindByPK(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE);

}  // namespace vorn::btree
