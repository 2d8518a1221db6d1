// Building a secondary tree bottom-up, from every entry at once: what an index defined on
// a table that already holds rows uses instead of one insert per row.
//
// The entries are collected (each in the leaf form SBTPutEntry gives, the one inserts
// use), sorted bytewise, and laid out level by level: leaves packed to the tree's split
// threshold (as full as an insert lets a leaf grow), chained in key order; inner nodes one
// entry short of what an insert leaves them, so the first split below a node finds room in
// it. A trailing node of a level that would stay under half full shares the entries of the
// one before it evenly. Every node is saved once; a save error stops the build and is
// returned, the statement around it then undoes the pages already written.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "index/btree/node.h"

namespace vorn::btree {

class SBTBuilder {
 public:
  // Adds the entry (key, pkID). The first entry fixes the key length L; a longer key later
  // is refused with ErrKeyLength (nothing added), a shorter one is zero-padded, as an
  // insert pads it. An empty key or one too long for a node is ErrKeyLength too.
  Error Add(ByteView key, uint64_t pkID);
  size_t Size() const { return count_; }

  // Sorts the entries and writes the tree; returns its root page id (0 when no entry was
  // added: an empty tree has no page) or the first save error.
  std::pair<uint32_t, Error> Build(const HandleDb& h, const TreeOptions& opts);

 private:
  void sort();

  uint32_t entryLen_ = 0;
  size_t count_ = 0;
  Bytes flat_;  // count_ entries of entryLen_ bytes, one after the other
};

// The number of entries in each node of one level holding n entries, at most cap per node
// (cap >= 2): full nodes, the last two shared evenly when the last would be under half.
std::vector<uint32_t> SBTLevelSizes(uint64_t n, uint32_t cap);

}  // namespace vorn::btree
