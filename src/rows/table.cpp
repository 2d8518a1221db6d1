// Row operations of a table. Each runs under its database's lock as one statement: either
// every index and the table's record change, or (on any error) none does.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "catalog/table_state.h"
#include "rows/db_context.h"
#include "vorn/inserter.h"
#include "storage/page_store.h"
#include "common/byte_order.h"

namespace vorn::core {

namespace {

// Holds the database lock for one row operation and undoes the operation's page changes
// (and the in-memory index definitions) unless it is marked done.
class Statement {
 public:
  explicit Statement(Table& t) : t_(t) {
    if (t_.ctx != nullptr) lock_.emplace(t_.ctx->mu);
  }
  ~Statement() {
    if (begun_ && !done_) rollback();
  }
  // Error to return before anything is changed, if any.
  Error Check() const { return (t_.ctx != nullptr && t_.ctx->closed) ? ErrClosed : Error(); }
  void Begin() {
    const auto& metas = t_.indexMeta.Metas();
    if (metas.size() > entryPagesFew_.size()) entryPagesMany_.reserve(metas.size());
    for (size_t i = 0; i < metas.size(); i++) {
      if (i < entryPagesFew_.size()) {
        entryPagesFew_[i] = metas[i].EntryPage;
      } else {
        entryPagesMany_.push_back(metas[i].EntryPage);
      }
    }
    entryPageCount_ = metas.size();
    info_ = t_.info;
    if (t_.ctx != nullptr) t_.ctx->store->BeginStatement();
    begun_ = true;
  }
  void Done() {
    done_ = true;
    if (t_.ctx != nullptr) t_.ctx->store->EndStatement();
  }

 private:
  void rollback() {
    auto& metas = t_.indexMeta.Metas();
    for (size_t i = 0; i < entryPageCount_ && i < metas.size(); i++) {
      metas[i].EntryPage = i < entryPagesFew_.size() ? entryPagesFew_[i] : entryPagesMany_[i - entryPagesFew_.size()];
    }
    t_.indexMeta.primaryDPs.reset();
    t_.info = info_;
    if (t_.ctx != nullptr) t_.ctx->store->RollbackStatement();
  }

  Table& t_;
  std::optional<std::lock_guard<std::recursive_mutex>> lock_;
  // Each index's entry page as the statement found it (the first few without allocating).
  std::array<uint32_t, 8> entryPagesFew_{};
  std::vector<uint32_t> entryPagesMany_;
  size_t entryPageCount_ = 0;
  TableInfo info_;
  bool begun_ = false, done_ = false;
};

}  // namespace

uint64_t Table::nextRowID() const {
  // Files written before the durable counter existed start from the row count.
  return info.NextRowID != 0 ? info.NextRowID : info.TotalRows + 1;
}

std::pair<uint64_t, Error> Table::InsertRow(std::span<const types::FieldValue> values) {
  Statement st(*this);
  if (Error e = st.Check()) return {0, e};
  const uint64_t id = nextRowID();
  if (id > MaxNextRowID) return {0, ErrRowIDsExhausted};
  auto [row, err] = serializeRow(values);
  if (err) return {0, err};
  st.Begin();
  if (Error e = indexMeta.InsertRow(Field, id, row, versions)) return {0, e};
  info.TotalRows++;
  info.NextRowID = id + 1;
  infoDirty = true;
  st.Done();
  if (onWrite) onWrite();
  return {id, Error()};
}

std::pair<std::vector<types::FieldValue>, Error> Table::SearchByIndex(std::string_view idxName,
                                                                      page::ByteView key) {
  Statement st(*this);
  if (Error e = st.Check()) return {{}, e};
  auto [stored, found] = indexMeta.SearchByIndex(idxName, key);
  if (!found || stored.size() < 8) return {{}, ErrFieldNotFound};
  return deserializeRow(page::ByteView(stored).subspan(8));
}

Error Table::DeleteRow(std::string_view idxName, page::ByteView key) {
  Statement st(*this);
  if (Error e = st.Check()) return e;
  st.Begin();
  auto [pkID, err] = indexMeta.DeleteByKey(idxName, key, Field, versions);
  if (err) return err;
  // A file from before the durable counter: pin the counter before the count drops, so
  // that no id in use is handed out again.
  if (info.NextRowID == 0) info.NextRowID = std::max(info.TotalRows + 1, pkID + 1);
  if (info.TotalRows > 0) info.TotalRows--;
  infoDirty = true;
  st.Done();
  if (onWrite) onWrite();
  return Error();
}

Error Table::UpdateRow(std::string_view idxName, page::ByteView key, std::span<const types::FieldValue> values) {
  Statement st(*this);
  if (Error e = st.Check()) return e;
  // The update replaces the whole row: a field without a value is stored as zeros.
  auto [newRow, err] = serializeRow(values);
  if (err) return err;
  auto [stored, found] = indexMeta.SearchByIndex(idxName, key);
  if (!found || stored.size() < 8) return ErrFieldNotFound;
  const uint64_t pkID = util::LoadBE64(stored, 0);
  st.Begin();
  if (Error e = indexMeta.UpdateByKey(pkID, page::ByteView(stored).subspan(8), newRow, Field, versions)) return e;
  st.Done();
  if (onWrite) onWrite();
  return Error();
}

std::pair<IndexMeta, Error> Table::CreateIndex(std::string_view idxName, page::IndexType typ,
                                               std::span<const uint8_t> fields) {
  Statement st(*this);
  if (Error e = st.Check()) return {{}, e};
  // A definition naming a field the table does not have could never be keyed.
  for (uint8_t fid : fields)
    if (fid >= Field.size()) return {{}, ErrIndexFieldNotInTable};
  // Time and primary indexes recognise a row on its data page by the row's first field
  // (just after the id and the version byte), so they can only be keyed by it.
  if ((typ == page::IndexTypeTime || typ == page::IndexTypePrimary) && !fields.empty() && fields[0] != 0)
    return {{}, ErrRowIndexNotFirstField};
  st.Begin();
  auto result = indexMeta.CreateIndex(idxName, typ, fields);
  if (result.second) return result;
  st.Done();
  return result;
}

Inserter Table::Insert() { return Inserter(*this); }

}  // namespace vorn::core
