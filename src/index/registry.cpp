/*
 * Maps an index kind to a handler held inside the registry, so a returned pointer is valid only
 * while the registry lives.
 */
#include "index/registry.h"

namespace vorn::index {

// The time and composite handlers take no tree options and are default-constructed.
IndexRegistry::IndexRegistry(const btree::TreeOptions& treeOpts) : primary_(treeOpts), btree_(treeOpts) {}

const IndexHandler* IndexRegistry::GetHandler(IndexType t) const {
  switch (t) {
    case IndexTypeTime:
      return &time_;
    case IndexTypePrimary:
      return &primary_;
    case IndexTypeStr:
    case IndexTypeBTree:
      return &btree_;
    case IndexTypeCompose:
      return &composite_;
    default:
      return nullptr;
  }
}

}  // namespace vorn::index
