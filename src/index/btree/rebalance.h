// Keeping the inner levels of both trees dense while deletes take entries out of them.
//
// An inner node below the root is under-full when it holds fewer than btMinInner entries
// (a quarter of what it may hold before an insert splits it, at least 2). A delete that
// leaves one under-full repairs it from its parent: the node merges with a neighbour when
// both fit one node (the right one of the pair goes back to the free list), or else the
// two share their entries evenly. A root inner node left with one child is collapsed:
// the child's page image is copied into the root page, which keeps its id (the index
// definition names it), and the child's page is freed. Both trees use the same code; they
// differ only in where a separator sits (see InnerForm).
#pragma once

#include <cstdint>

#include "index/btree/node.h"

namespace vorn::btree {

// Where the separator between child i and child i+1 lives. Primary tree: in entry i (an
// exclusive upper bound of child i; the last entry's key is never read). Secondary tree:
// in entry i+1 (an inclusive lower bound of child i+1; entry 0's key is never read).
struct InnerForm {
  bool secondary;
  uint8_t indexType;

  uint32_t keyLen(uint32_t entryLen) const { return entryLen - (secondary ? 8 : 4); }
  uint32_t sepEntry(uint32_t i) const { return secondary ? i + 1 : i; }
};

// Entries an inner node may hold without an insert splitting it, and the fewest a node
// below the root should keep.
uint32_t btMaxInner(const TreeOptions& opts, uint32_t entryLen);
uint32_t btMinInner(const TreeOptions& opts, uint32_t entryLen);

// Repairs child j of inner node parent when it is an under-full inner node: merge with or
// share with a neighbour under parent. parent is changed and saved when the repair
// happens; a page merged away is freed after the saves that unlink it. A neighbour or
// child that is damaged leaves the tree as it is (an under-full node is sound); read
// errors and save errors are passed up.
Error btFixInnerChild(const HandleDb& h, const TreeOptions& opts, const InnerForm& form, btNode& parent, uint32_t j);

// While the root is an inner node with one entry, replaces its image by its child's and
// frees the child. A child that is damaged stops the collapse; read and save errors are
// passed up.
Error btCollapseRoot(const HandleDb& h, const InnerForm& form, uint32_t rootPID, uint32_t entryLen);

}  // namespace vorn::btree
