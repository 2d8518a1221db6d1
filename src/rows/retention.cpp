// Retention: deleting a time range of a table's rows as one statement (Table::DeleteRange).
//
// The named time index removes the rows itself, a data page at a time: a page whose rows
// all lie in the range is released whole, a page partly in it is rewritten without them.
// Every other index of the table loses each removed row's entry under the key the row
// gives it (Router::DeleteFromOthers); with no other index the rows are not even looked at
// one by one beyond counting them.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "rows/statement.h"
#include "rows/table_impl.h"
#include "storage/page_store.h"
#include "vorn/table.h"

namespace vorn {

using internal::TableImpl;

std::pair<uint64_t, Error> Table::DeleteRange(std::string_view timeIndex, uint64_t from, uint64_t to) {
  internal::Statement st(*impl_);
  if (Error e = st.CheckWrite()) return {0, e};
  core::Router& router = impl_->router;
  core::IndexMeta* meta = router.FindIndex(timeIndex);
  if (meta == nullptr || !meta->Live()) return {0, ErrIndexNotFound};
  if (meta->IndexType != IndexTypeTime) return {0, ErrScanKind};
  if (from > to) return {0, ErrBoundsOrder};
  if (from == to || meta->EntryPage == 0) return {0, Error()};
  st.Begin();
  const bool others = router.OthersNeedRows(*meta);
  std::function<Error(ByteView)> onRow;
  if (others) {
    onRow = [&](ByteView stored) -> Error {
      if (stored.size() < 9) return Error::Corrupt(meta->EntryPage, "stored row shorter than its id and version");
      return router.DeleteFromOthers(*meta, util::LoadBE64(stored, 0), stored.subspan(8));
    };
  }
  auto [gone, err] = router.Registry().Time().DeleteRange(router.Handle(), meta->EntryPage, from, to, onRow);
  if (err) return {0, err};
  router.Forget();
  core::TableInfo& info = impl_->state.info;
  if (gone.rows > 0) {
    // A file from before the durable counter: pin the counter before the count drops, so
    // that no id in use is handed out again.
    if (info.NextRowID == 0) info.NextRowID = std::max(info.TotalRows + 1, gone.maxPK + 1);
    info.TotalRows -= std::min(info.TotalRows, gone.rows);
    impl_->state.infoDirty = true;
  }
  if (Error e = st.Done()) return {0, e};
  if (gone.rows > 0 && impl_->onWrite) impl_->onWrite();
  return {gone.rows, Error()};
}

}  // namespace vorn
