// Row operations of a table. Each runs under its database's lock as one statement: either
// every index and the table's record change, or (on any error) none does.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "common/byte_order.h"
#include "rows/row_codec.h"
#include "rows/table_impl.h"
#include "storage/page_store.h"
#include "vorn/inserter.h"
#include "vorn/table.h"

namespace vorn {

using core::TableInfo;
using internal::TableImpl;

namespace {

// Holds the database lock for one row operation and undoes the operation's page changes
// (and the in-memory index definitions) unless it is marked done.
class Statement {
 public:
  explicit Statement(TableImpl& t) : t_(t), s_(t.state) {
    if (t_.ctx != nullptr) lock_.emplace(t_.ctx->mu);
  }
  ~Statement() {
    if (begun_ && !done_) rollback();
  }
  // Error to return before anything is changed, if any.
  Error Check() const { return (t_.ctx != nullptr && t_.ctx->closed) ? ErrClosed : Error(); }
  // The same for an operation that writes.
  Error CheckWrite() const {
    if (Error e = Check()) return e;
    return (t_.ctx != nullptr && t_.ctx->readOnly) ? ErrReadOnly : Error();
  }
  void Begin() {
    const auto& metas = s_.indexMeta.Metas();
    if (metas.size() > entryPagesFew_.size()) entryPagesMany_.reserve(metas.size());
    for (size_t i = 0; i < metas.size(); i++) {
      if (i < entryPagesFew_.size()) {
        entryPagesFew_[i] = metas[i].EntryPage;
      } else {
        entryPagesMany_.push_back(metas[i].EntryPage);
      }
    }
    entryPageCount_ = metas.size();
    info_ = s_.info;
    if (t_.ctx != nullptr) t_.ctx->store->BeginStatement();
    begun_ = true;
  }
  void Done() {
    done_ = true;
    if (t_.ctx != nullptr) t_.ctx->store->EndStatement();
  }

 private:
  void rollback() {
    auto& metas = s_.indexMeta.Metas();
    for (size_t i = 0; i < entryPageCount_ && i < metas.size(); i++) {
      metas[i].EntryPage = i < entryPagesFew_.size() ? entryPagesFew_[i] : entryPagesMany_[i - entryPagesFew_.size()];
    }
    t_.router.Forget();
    s_.info = info_;
    if (t_.ctx != nullptr) t_.ctx->store->RollbackStatement();
  }

  TableImpl& t_;
  core::TableState& s_;
  std::optional<std::lock_guard<std::recursive_mutex>> lock_;
  // Each index's entry page as the statement found it (the first few without allocating).
  std::array<uint32_t, 8> entryPagesFew_{};
  std::vector<uint32_t> entryPagesMany_;
  size_t entryPageCount_ = 0;
  TableInfo info_;
  bool begun_ = false, done_ = false;
};

// The id the next row gets. Files written before the durable counter existed start
// from the row count.
uint64_t nextRowID(const TableInfo& info) {
  return info.NextRowID != 0 ? info.NextRowID : info.TotalRows + 1;
}

}  // namespace

Table::Table(std::unique_ptr<TableImpl> impl) : impl_(std::move(impl)) {}
Table::~Table() = default;

// The database lock: a writer or a commit on another thread may be changing the state.
std::string Table::Name() const {
  std::unique_lock<std::recursive_mutex> lk;
  if (impl_->ctx != nullptr) lk = std::unique_lock<std::recursive_mutex>(impl_->ctx->mu);
  return impl_->state.Name();
}

uint64_t Table::TotalRows() const {
  std::unique_lock<std::recursive_mutex> lk;
  if (impl_->ctx != nullptr) lk = std::unique_lock<std::recursive_mutex>(impl_->ctx->mu);
  return impl_->state.info.TotalRows;
}

std::pair<uint64_t, Error> Table::InsertRow(std::span<const FieldValue> values) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return {0, e};
  core::TableState& s = impl_->state;
  const uint64_t id = nextRowID(s.info);
  if (id > core::MaxNextRowID) return {0, ErrRowIDsExhausted};
  auto [row, err] = core::serializeRow(s, values);
  if (err) return {0, err};
  st.Begin();
  if (Error e = impl_->router.InsertRow(id, row)) return {0, e};
  s.info.TotalRows++;
  s.info.NextRowID = id + 1;
  s.infoDirty = true;
  st.Done();
  if (impl_->onWrite) impl_->onWrite();
  return {id, Error()};
}

std::pair<std::vector<FieldValue>, Error> Table::SearchByIndex(std::string_view idxName,
                                                                      ByteView key) {
  Statement st(*impl_);
  if (Error e = st.Check()) return {{}, e};
  // Absence keeps its public name; damage and read errors reach the caller as they are.
  auto [stored, err] = impl_->router.Find(idxName, key);
  if (err == ErrNotFound) return {{}, ErrFieldNotFound};
  if (err) return {{}, err};
  if (stored.size() < 8) return {{}, ErrFieldNotFound};
  return core::deserializeRow(impl_->state, ByteView(stored).subspan(8));
}

Error Table::DeleteRow(std::string_view idxName, ByteView key) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return e;
  st.Begin();
  auto [pkID, err] = impl_->router.DeleteByKey(idxName, key);
  if (err) return err;
  TableInfo& info = impl_->state.info;
  // A file from before the durable counter: pin the counter before the count drops, so
  // that no id in use is handed out again.
  if (info.NextRowID == 0) info.NextRowID = std::max(info.TotalRows + 1, pkID + 1);
  if (info.TotalRows > 0) info.TotalRows--;
  impl_->state.infoDirty = true;
  st.Done();
  if (impl_->onWrite) impl_->onWrite();
  return Error();
}

Error Table::UpdateRow(std::string_view idxName, ByteView key, std::span<const FieldValue> values) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return e;
  // The update replaces the whole row: a field without a value is stored as zeros.
  auto [newRow, err] = core::serializeRow(impl_->state, values);
  if (err) return err;
  auto [stored, ferr] = impl_->router.Find(idxName, key);
  if (ferr == ErrNotFound) return ErrFieldNotFound;
  if (ferr) return ferr;
  if (stored.size() < 8) return ErrFieldNotFound;
  const uint64_t pkID = util::LoadBE64(stored, 0);
  st.Begin();
  if (Error e = impl_->router.UpdateByKey(pkID, ByteView(stored).subspan(8), newRow)) return e;
  st.Done();
  if (impl_->onWrite) impl_->onWrite();
  return Error();
}

Error Table::CreateIndex(std::string_view idxName, IndexType typ, std::span<const uint8_t> fields) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return e;
  // A definition naming a field the table does not have could never be keyed.
  for (uint8_t fid : fields)
    if (fid >= impl_->state.Field.size()) return ErrIndexFieldNotInTable;
  // Time and primary indexes recognise a row on its data page by the row's first field
  // (just after the id and the version byte), so they can only be keyed by it.
  if ((typ == IndexTypeTime || typ == IndexTypePrimary) && !fields.empty() && fields[0] != 0)
    return ErrRowIndexNotFirstField;
  st.Begin();
  if (Error e = impl_->state.indexMeta.CreateIndex(idxName, typ, fields).second) return e;
  impl_->router.Forget();
  st.Done();
  return Error();
}

Inserter Table::Insert() { return Inserter(*this); }

std::pair<uint64_t, Error> Inserter::Exec() { return table_->InsertRow(fields_); }

}  // namespace vorn
