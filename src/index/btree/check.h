// Structural check of a B+tree, for tests and for an integrity check of whole files.
//
// It walks the tree from the root and reports every broken rule it finds as a line of
// text instead of stopping: node headers (kind, own id, entry length, count, UseSize),
// all leaves at one depth, key order inside leaves, the separator bounds of inner nodes,
// the leaf chain (in key order, PrePage / NextPage matching, ends at 0) and that no page
// is reachable twice. It never asserts; an unreadable page is an Error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::btree {

struct TreeReport {
  int depth = 0;  // levels, 1 for a root leaf, 0 for an empty tree
  uint64_t innerNodes = 0;
  uint64_t leaves = 0;
  uint64_t entries = 0;  // leaf entries
  std::vector<std::string> problems;
  Error err;  // a page that could not be read

  bool ok() const { return err.ok() && problems.empty(); }
};

TreeReport CheckPrimaryTree(const page::HandleDb& h, uint32_t rootPID);
TreeReport CheckSecondaryTree(const page::HandleDb& h, uint32_t rootPID);

}  // namespace vorn::btree
