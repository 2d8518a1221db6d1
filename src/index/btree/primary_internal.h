// Helpers of the primary-key tree shared by its insert, delete and scan files.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "index/btree/node.h"

namespace vorn::btree {

// Loads a primary-tree node (index kind 2, 12-byte entries), checked.
std::pair<NodePtr, Error> pkLoad(const HandleDb& h, uint32_t pid);
// Descends from rootPID to the leaf for key, appending each step to *path when given.
// low, when given, gets the leaf's lower routing bound: the key of the entry before the
// one followed at the deepest level where there was one (every key of the leaf is at or
// above it, every key of the leaves before it below it); empty for the leftmost leaf.
std::pair<NodePtr, Error> pkDescend(const HandleDb& h, uint32_t rootPID, ByteView key, btPath* path,
                                    std::optional<uint64_t>* low = nullptr);

// Index of the first entry whose key is greater than key, or the last entry (Count >= 1).
uint32_t btChildIdx(const btNode& n, ByteView key);
// Position of key in a leaf, when present.
std::pair<uint32_t, bool> btLeafFind(const btNode& n, ByteView key);
// Position of the first entry whose key is not smaller than key; Count when none.
uint32_t btLeafPos(const btNode& n, ByteView key);

}  // namespace vorn::btree
