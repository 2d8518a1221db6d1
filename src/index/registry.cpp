#include "index/registry.h"

#include "index/btree_handler.h"
#include "index/composite_handler.h"
#include "index/primary_handler.h"
#include "index/time_handler.h"

namespace vorn::index {

void ComposeType::RegisterHandler(IndexType t, std::shared_ptr<IndexHandler> handler) {
  handlers_[t] = std::move(handler);
}

void ComposeType::Register(IndexType t, std::shared_ptr<IEntry> entry) { entries_[t] = std::move(entry); }

IndexHandler* ComposeType::GetHandler(IndexType t) const {
  auto it = handlers_.find(t);
  return it == handlers_.end() ? nullptr : it->second.get();
}

const IEntry* ComposeType::GetEntryHandler(IndexType t) const {
  auto it = entries_.find(t);
  return it == entries_.end() ? nullptr : it->second.get();
}

const ComposeType& Compose() {
  // Built once, on first use (thread-safe), and only read afterwards.
  static const ComposeType registry = [] {
    ComposeType c;
    auto btree = std::make_shared<BTreeHandler>();
    c.RegisterHandler(IndexTypeBTree, btree);
    c.RegisterHandler(IndexTypeStr, btree);
    c.RegisterHandler(IndexTypeCompose, std::make_shared<ComposeChainHandler>());
    c.Register(IndexTypeTime, std::make_shared<IndexTimeEntry>());
    c.Register(IndexTypeCompose, std::make_shared<ComposeEntry>());
    // Kind 3 has a codec of its own that nothing consults.
    c.Register(IndexTypeStr, std::make_shared<ComposeEntry>());
    c.RegisterHandler(IndexTypePrimary, std::make_shared<PrimaryHandler>());
    c.RegisterHandler(IndexTypeTime, std::make_shared<TimeIndexHandler>());
    return c;
  }();
  return registry;
}

}  // namespace vorn::index
