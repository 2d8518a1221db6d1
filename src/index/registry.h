// The index registry: the handler of each index kind. A database builds one when it opens,
// with its tree options, and every table's router reads it; nothing changes it afterwards.
#pragma once

#include "index/btree/node.h"
#include "index/btree_handler.h"
#include "index/composite_handler.h"
#include "index/index_handler.h"
#include "index/primary_handler.h"
#include "index/time_handler.h"

namespace vorn::index {

class IndexRegistry {
 public:
  // Every kind, its B+trees splitting and merging by treeOpts.
  explicit IndexRegistry(const btree::TreeOptions& treeOpts);
  // The routers of a database refer to it: it is neither copied nor moved.
  IndexRegistry(const IndexRegistry&) = delete;
  IndexRegistry& operator=(const IndexRegistry&) = delete;

  // The handler of a kind, or nullptr for a kind without one.
  const IndexHandler* GetHandler(IndexType t) const;
  // The time index's handler, for what only it offers (range deletes).
  const TimeIndexHandler& Time() const { return time_; }

 private:
  TimeIndexHandler time_;
  PrimaryHandler primary_;
  BTreeHandler btree_;  // kinds IndexTypeStr and IndexTypeBTree
  CompositeHandler composite_;
};

}  // namespace vorn::index
