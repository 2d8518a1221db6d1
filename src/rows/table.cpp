// Row operations of a table. Each runs under its database's lock as one statement: either
// every index and the table's record change, or (on any error) none does.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "common/byte_order.h"
#include "rows/row_codec.h"
#include "rows/statement.h"
#include "rows/table_impl.h"
#include "storage/page_store.h"
#include "vorn/inserter.h"
#include "vorn/table.h"

namespace vorn {

using core::TableInfo;
using internal::Statement;
using internal::TableImpl;

namespace {

// The id the next row gets. Files written before the durable counter existed start
// from the row count. The counter is 40 bits on disk: it never passes MaxNextRowID, so
// the last id a table hands out is MaxNextRowID - 1 (a counter of 2^40 would be stored as
// 0 and read back as "count from the rows").
uint64_t nextRowID(const TableInfo& info) {
  if (info.NextRowID != 0) return info.NextRowID;
  return info.TotalRows < core::MaxNextRowID ? info.TotalRows + 1 : core::MaxNextRowID;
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
  auto [layout, lerr] = impl_->Layout();
  if (lerr) return {0, lerr};
  auto [row, err] = core::serializeRow(*layout, s, values);
  if (err) return {0, err};
  if (!impl_->router.HasHoldingIndex()) return {0, ErrNoRowIndex};
  const uint64_t id = nextRowID(s.info);
  if (id >= core::MaxNextRowID) return {0, ErrRowIDsExhausted};
  st.Begin();
  if (Error e = impl_->router.InsertRow(id, row)) return {0, e};
  s.info.TotalRows++;
  s.info.NextRowID = id + 1;
  s.infoDirty = true;
  if (Error e = st.Done()) return {0, e};
  if (impl_->onWrite) impl_->onWrite();
  return {id, Error()};
}

// Inserts n rows of rowSize encoded bytes each, written under `version`, as one statement.
std::pair<uint64_t, Error> Table::insertEncoded(std::span<const uint8_t> rows, size_t rowSize, uint8_t version) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return {0, e};
  if (rowSize == 0 || rows.empty()) return {0, Error()};
  core::TableState& s = impl_->state;
  // Rows encoded for a layout the table no longer writes would be read under the wrong one.
  if (version != s.activeVersion || rowSize != core::calcRowDataSize(s)) {
    return {0, Error::Corrupt(s.tablePageID, "rows encoded under another schema version")};
  }
  if (!impl_->router.HasHoldingIndex()) return {0, ErrNoRowIndex};
  const size_t n = rows.size() / rowSize;
  const uint64_t first = nextRowID(s.info);
  if (first >= core::MaxNextRowID || n > core::MaxNextRowID - first) return {0, ErrRowIDsExhausted};
  st.Begin();
  if (Error e = impl_->router.InsertRows(first, rows.first(n * rowSize), rowSize)) return {0, e};
  s.info.TotalRows += n;
  s.info.NextRowID = first + n;
  s.infoDirty = true;
  if (Error e = st.Done()) return {0, e};
  if (impl_->onWrite) impl_->onWrite();
  return {first, Error()};
}

std::pair<uint64_t, Error> Table::InsertRows(std::span<const std::vector<FieldValue>> rows) {
  if (rows.empty()) return {0, Error()};
  core::RowLayout layout;
  Bytes encoded;
  {
    // The layout and the names are read under the lock; the rows are encoded once.
    std::unique_lock<std::recursive_mutex> lk;
    if (impl_->ctx != nullptr) lk = std::unique_lock<std::recursive_mutex>(impl_->ctx->mu);
    if (impl_->ctx != nullptr && impl_->ctx->closed) return {0, ErrClosed};
    const core::TableState& s = impl_->state;
    auto [l, err] = core::layoutOf(s);
    if (err) return {0, err};
    layout = std::move(l);
    encoded.assign(layout.rowSize * rows.size(), 0);
    // Rows usually name the same fields in the same order: a name equal to the one at the
    // same place in the previous row keeps its field id without a search.
    std::vector<const std::string*> names;
    std::vector<uint8_t> ids;
    for (size_t r = 0; r < rows.size(); r++) {
      const std::vector<FieldValue>& row = rows[r];
      for (size_t i = 0; i < row.size(); i++) {
        if (i < names.size() && *names[i] == row[i].FieldName) continue;
        const int id = s.findFieldIndex(row[i].FieldName);
        if (id < 0) return {0, ErrUnknownField};
        if (i < names.size()) {
          names[i] = &row[i].FieldName;
          ids[i] = static_cast<uint8_t>(id);
        } else {
          names.push_back(&row[i].FieldName);
          ids.push_back(static_cast<uint8_t>(id));
        }
      }
      auto out = std::span<uint8_t>(encoded).subspan(r * layout.rowSize, layout.rowSize);
      if (Error e = core::encodeRow(layout, std::span<const uint8_t>(ids).first(row.size()), row, out)) return {0, e};
    }
  }
  return insertEncoded(encoded, layout.rowSize, layout.version);
}

std::pair<Appender, Error> Table::NewAppender(std::span<const std::string> fields, size_t batchRows) {
  std::unique_lock<std::recursive_mutex> lk;
  if (impl_->ctx != nullptr) lk = std::unique_lock<std::recursive_mutex>(impl_->ctx->mu);
  if (impl_->ctx != nullptr && impl_->ctx->closed) return {Appender(), ErrClosed};
  const core::TableState& s = impl_->state;
  auto [layout, err] = core::layoutOf(s);
  if (err) return {Appender(), err};
  Appender a;
  for (const std::string& name : fields) {
    const int id = s.findFieldIndex(name);
    if (id < 0) return {Appender(), ErrUnknownField};
    a.fieldIDs_.push_back(static_cast<uint8_t>(id));
  }
  a.table_ = this;
  a.batchRows_ = std::max<size_t>(batchRows, 1);
  for (const core::RowLayout::Slot& sl : layout.byField) a.slots_.push_back(Appender::Slot{sl.offset, sl.width, sl.type});
  a.version_ = layout.version;
  a.rowSize_ = layout.rowSize;
  // Room for a batch up front, but not for more rows than a default batch: batchRows may
  // be any count, up to one no buffer could hold (the rows then wait for Flush).
  a.rows_.reserve(std::min(a.batchRows_, DefaultAppenderBatchRows) * a.rowSize_);
  return {std::move(a), Error()};
}

Appender::~Appender() { (void)Flush(); }

Appender::Appender(Appender&& o) noexcept
    : table_(o.table_),
      fieldIDs_(std::move(o.fieldIDs_)),
      batchRows_(o.batchRows_),
      slots_(std::move(o.slots_)),
      version_(o.version_),
      rowSize_(o.rowSize_),
      rows_(std::move(o.rows_)) {
  o.table_ = nullptr;
  o.rows_.clear();
}

Appender& Appender::operator=(Appender&& o) noexcept {
  if (this != &o) {
    (void)Flush();
    table_ = o.table_;
    fieldIDs_ = std::move(o.fieldIDs_);
    batchRows_ = o.batchRows_;
    slots_ = std::move(o.slots_);
    version_ = o.version_;
    rowSize_ = o.rowSize_;
    rows_ = std::move(o.rows_);
    o.table_ = nullptr;
    o.rows_.clear();
  }
  return *this;
}

Error Appender::Append(std::span<const Value> values) {
  if (table_ == nullptr) return ErrClosed;
  if (values.size() != fieldIDs_.size()) return ErrValueCount;
  const size_t at = rows_.size();
  rows_.resize(at + rowSize_, 0);
  auto out = std::span<uint8_t>(rows_).subspan(at, rowSize_);
  out[0] = version_;
  // Last to first: the first value naming a field stays.
  for (size_t i = values.size(); i-- > 0;) {
    const Slot& sl = slots_[fieldIDs_[i]];
    if (sl.width == 0) continue;
    if (Error e = core::writeFieldValue(out.subspan(sl.offset, sl.width), sl.type, values[i])) {
      rows_.resize(at);
      return e;
    }
  }
  if (Pending() >= batchRows_) return Flush();
  return Error();
}

Error Appender::Flush() {
  if (table_ == nullptr) return rows_.empty() ? Error() : ErrClosed;
  if (rows_.empty()) return Error();
  Error err = table_->insertEncoded(rows_, rowSize_, version_).second;
  rows_.clear();
  return err;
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
  if (info.NextRowID == 0) {
    const uint64_t largest = std::max(info.TotalRows, pkID);
    info.NextRowID = largest < core::MaxNextRowID ? largest + 1 : core::MaxNextRowID;
  }
  if (info.TotalRows > 0) info.TotalRows--;
  impl_->state.infoDirty = true;
  if (Error e = st.Done()) return e;
  if (impl_->onWrite) impl_->onWrite();
  return Error();
}

Error Table::UpdateRow(std::string_view idxName, ByteView key, std::span<const FieldValue> values) {
  Statement st(*impl_);
  if (Error e = st.CheckWrite()) return e;
  // The update replaces the whole row: a field without a value is stored as zeros.
  auto [layout, lerr] = impl_->Layout();
  if (lerr) return lerr;
  auto [newRow, err] = core::serializeRow(*layout, impl_->state, values);
  if (err) return err;
  auto [stored, ferr] = impl_->router.Find(idxName, key);
  if (ferr == ErrNotFound) return ErrFieldNotFound;
  if (ferr) return ferr;
  if (stored.size() < 8) return ErrFieldNotFound;
  const uint64_t pkID = util::LoadBE64(stored, 0);
  st.Begin();
  if (Error e = impl_->router.UpdateByKey(pkID, ByteView(stored).subspan(8), newRow)) return e;
  if (Error e = st.Done()) return e;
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
  // The new index gets every row the table holds, so it must hold each of them: its
  // FirstRowID moves down to the smallest id it was given (docs/catalog-format.md).
  core::IndexMeta* meta = impl_->state.indexMeta.findIndexMetaByName(idxName);
  if (meta == nullptr) return Error::Corrupt(impl_->state.indexMeta.LastPageID(), "new index definition not found");
  auto [smallest, ferr] = impl_->router.BackFill(*meta);
  if (ferr) return ferr;
  if (smallest != 0 && smallest < meta->FirstRowID) {
    meta->FirstRowID = smallest;
    if (Error e = impl_->state.indexMeta.saveMeta(*meta)) return e;
  }
  if (Error e = st.Done()) return e;
  // A new index (and the rows it was given) waits for the automatic commit like a row.
  if (impl_->onWrite) impl_->onWrite();
  return Error();
}

Inserter Table::Insert() { return Inserter(*this); }

std::pair<uint64_t, Error> Inserter::Exec() { return table_->InsertRow(fields_); }

}  // namespace vorn
