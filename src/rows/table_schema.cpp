// What a table is made of: its fields and its index definitions, read under the database's
// lock (a writer on another thread may be defining an index).
#include <mutex>

#include "rows/table_impl.h"
#include "vorn/table.h"

namespace vorn {

using internal::TableImpl;

namespace {

std::unique_lock<std::recursive_mutex> lockOf(const TableImpl& t) {
  if (t.ctx == nullptr) return {};
  return std::unique_lock<std::recursive_mutex>(t.ctx->mu);
}

}  // namespace

std::vector<FieldInfo> Table::Fields() const {
  auto lk = lockOf(*impl_);
  return impl_->state.Field;
}

std::vector<IndexInfo> Table::Indexes() const {
  auto lk = lockOf(*impl_);
  std::vector<IndexInfo> out;
  for (const core::IndexMeta& m : impl_->state.indexMeta.Metas()) {
    if (!m.Live()) continue;
    std::span<const uint8_t> f = m.Fields();
    out.push_back({m.Name(), m.IndexType, std::vector<uint8_t>(f.begin(), f.end())});
  }
  return out;
}

}  // namespace vorn
