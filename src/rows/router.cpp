#include <algorithm>
#include <deque>

#include "rows/router.h"

#include "rows/row_codec.h"
#include "index/btree/primary.h"
#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/registry.h"
#include "index/time_placement.h"
#include "common/field_types.h"
#include "common/byte_order.h"

namespace vorn::core {

namespace {

bool Holds(IndexType t) { return t == IndexTypeTime || t == IndexTypePrimary; }

// Calls fn(meta, handler) for every live definition whose kind has a handler, in catalog
// order, and stops at the first error fn returns.
template <typename Fn>
Error ForEachIndex(std::deque<IndexMeta>& metas, const index::IndexRegistry& registry, Fn&& fn) {
  for (IndexMeta& meta : metas) {
    if (!meta.Live()) continue;
    const index::IndexHandler* h = registry.GetHandler(meta.IndexType);
    if (h == nullptr) continue;
    if (Error err = fn(meta, *h)) return err;
  }
  return Error();
}

// The key a row gives an index: the slot of the index's first field under the row's
// schema version; none when the row has no such slot.
std::optional<Bytes> extractIndexKey(ByteView rowData, const IndexMeta& meta,
                                     std::span<const FieldInfo> fields,
                                     std::span<const SchemaVersion> versions) {
  if (meta.FieldCnt == 0 || rowData.empty()) return std::nullopt;
  const SchemaVersion* ver = nullptr;
  for (const SchemaVersion& v : versions) {
    if (v.Version == rowData[0]) {
      ver = &v;
      break;
    }
  }
  if (ver == nullptr) return std::nullopt;
  const uint8_t fid = meta.FieldIDs[0];
  size_t off = 1;
  for (uint8_t id : ver->FieldIndices) {
    // A version naming a field outside the master list is a broken schema: no key.
    if (id >= fields.size()) return std::nullopt;
    const size_t width = getFieldSize(fields[id].FieldType);
    if (id == fid) {
      if (off + width > rowData.size()) return std::nullopt;
      return Bytes(rowData.begin() + off, rowData.begin() + off + width);
    }
    off += width;
  }
  return std::nullopt;
}

}  // namespace

Router::Router(TableState& table, const index::IndexRegistry& registry)
    : table_(table), handle_(table.indexMeta.Handle()), registry_(registry) {}

// Calls fn(handler, entryPage) with a copy of the definition's entry page and writes the
// definition back when the handler moved it.
template <typename Fn>
auto Router::withEntryPage(IndexMeta& meta, const index::IndexHandler& h, Fn&& fn) -> decltype(fn(h, meta.EntryPage)) {
  uint32_t entry = meta.EntryPage;
  auto result = fn(h, entry);
  if (entry != meta.EntryPage) {
    meta.EntryPage = entry;
    if (Error err = table_.indexMeta.saveMeta(meta); err) return decltype(result)(err);
  }
  return result;
}

Error Router::InsertRow(uint64_t pkID, ByteView rowData) {
  primaryDPs_.reset();
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) -> Error {
    std::optional<Bytes> key = extractIndexKey(rowData, meta, table_.Field, table_.versions);
    if (!key) return Error();
    return withEntryPage(meta, h, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Insert(handle_, entry, *key, pkID, rowData).second;
    });
  });
}

std::pair<Bytes, bool> Router::SearchByIndex(std::string_view idxName, ByteView indexKey) {
  IndexMeta* meta = table_.indexMeta.findIndexMetaByName(idxName);
  if (meta == nullptr) return {{}, false};
  const index::IndexHandler* h = registry_.GetHandler(meta->IndexType);
  if (h == nullptr) return {{}, false};
  auto [hit, found] = h->Search(handle_, meta->EntryPage, indexKey, index::AnyPK);
  if (!found) return {{}, false};
  if (Holds(meta->IndexType)) return {std::move(hit), true};
  // A secondary hit carries a primary key id; a shorter one breaks the handler contract.
  if (hit.size() < 8) return {{}, false};
  return ResolveByPK(util::LoadBE64(hit, 0));
}

IndexMeta* Router::firstHolding() {
  for (IndexMeta& meta : table_.indexMeta.Metas())
    if (meta.Live() && Holds(meta.IndexType)) return &meta;
  return nullptr;
}

std::pair<Bytes, bool> Router::ResolveByPK(uint64_t pkID) {
  IndexMeta* meta = firstHolding();
  if (meta == nullptr) return {{}, false};
  const index::IndexHandler* h = registry_.GetHandler(meta->IndexType);
  if (h == nullptr) return {{}, false};
  const Bytes pk = util::EncodeBE64(pkID);

  // Rows get ascending ids as they arrive, so the data pages of an index, in the order
  // the index lists them, usually hold ascending id ranges: a search by halving over
  // their bounds finds the page in a few reads. When that guess misses, the handler's
  // own search by id (which looks everywhere) decides.
  if (!primaryDPs_) primaryDPs_ = dataPageIDs(*meta);
  const std::vector<uint32_t>& ids = *primaryDPs_;
  size_t left = 0, right = ids.size();
  while (left < right) {
    size_t mid = left + (right - left) / 2;
    auto [dp, err] = datapage::DataPage::Load(handle_, ids[mid]);
    if (!err && dp->Count() > 0 && dp->MaxPK() >= pkID) {
      right = mid;
    } else {
      left = mid + 1;
    }
  }
  if (left < ids.size()) {
    auto [dp, err] = datapage::DataPage::Load(handle_, ids[left]);
    if (!err && dp->Count() > 0 && dp->MinPK() <= pkID && pkID <= dp->MaxPK()) {
      auto [row, found] = dp->FindRow(datapage::DataPage::RowKey::ByPK(pk));
      if (found) return {std::move(row), true};
    }
  }
  return h->Search(handle_, meta->EntryPage, {}, pkID);
}

std::vector<uint32_t> Router::dataPageIDs(const IndexMeta& meta) {
  if (meta.IndexType == IndexTypePrimary) return btree::GetDataPageIDs(handle_, meta.EntryPage);
  // A time index: the data pages its chain entries name, in chain order. A damaged chain
  // ends the list; the handler's own search then decides.
  std::vector<uint32_t> ids;
  index::ChainWalk walk(handle_, meta.EntryPage, timeindex::MinEntryLen);
  for (;;) {
    auto [cp, err] = walk.Next();
    if (err || cp.id == 0) break;
    for (uint32_t i = 0; i < cp.count; i++) {
      auto e = cp.Entry(i);
      uint32_t dp = util::LoadBE32(e, e.size() - 4);
      if (dp != 0) ids.push_back(dp);
    }
  }
  return ids;
}

std::pair<uint64_t, Error> Router::DeleteByKey(std::string_view idxName, ByteView indexKey) {
  primaryDPs_.reset();
  IndexMeta* named = table_.indexMeta.findIndexMetaByName(idxName);
  if (named == nullptr) return {0, ErrNotFound};
  const index::IndexHandler* h = registry_.GetHandler(named->IndexType);
  if (h == nullptr) return {0, ErrNotFound};

  // Find the row first: its id, and its bytes when some index holds them.
  auto [hit, found] = h->Search(handle_, named->EntryPage, indexKey, index::AnyPK);
  if (!found || hit.size() < 8) return {0, ErrNotFound};
  const uint64_t pkID = util::LoadBE64(hit, 0);
  std::optional<Bytes> row;
  if (Holds(named->IndexType)) {
    row = Bytes(hit.begin() + 8, hit.end());
  } else if (auto [stored, ok] = ResolveByPK(pkID); ok && stored.size() >= 8) {
    row = Bytes(stored.begin() + 8, stored.end());
  }

  // The named index loses exactly the entry it found.
  Error err = withEntryPage(*named, *h, [&](const index::IndexHandler& hd, uint32_t& entry) {
    return hd.Delete(handle_, entry, indexKey, pkID);
  });
  if (err) return {0, err};
  if (!row) return {pkID, Error()};  // nothing else can be told about an unresolvable id

  // Every other index loses the row's entry under the key the row gives it. An index
  // that never received the row (defined after it was inserted) reports not found.
  err = ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& other) -> Error {
    if (&meta == named) return Error();
    std::optional<Bytes> key = extractIndexKey(*row, meta, table_.Field, table_.versions);
    if (!key) return Error();
    Error e = withEntryPage(meta, other, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Delete(handle_, entry, *key, pkID);
    });
    return e == ErrNotFound ? Error() : e;
  });
  if (err) return {0, err};
  primaryDPs_.reset();
  return {pkID, Error()};
}

Error Router::UpdateByKey(uint64_t pkID, ByteView oldRow, ByteView newRow) {
  primaryDPs_.reset();
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) -> Error {
    std::optional<Bytes> oldKey = extractIndexKey(oldRow, meta, table_.Field, table_.versions);
    std::optional<Bytes> newKey = extractIndexKey(newRow, meta, table_.Field, table_.versions);
    return withEntryPage(meta, h, [&](const index::IndexHandler& hd, uint32_t& entry) -> Error {
      if (oldKey && newKey && *oldKey == *newKey) {
        // Same key: a holding index replaces the stored row in place; a secondary entry
        // (key, id) stays as it is.
        if (!Holds(meta.IndexType)) return Error();
        // An index defined after the row was inserted never received it; like a delete,
        // the update leaves such an index without the row instead of refusing.
        Error e = hd.Update(handle_, entry, *oldKey, newRow, pkID);
        return e == ErrNotFound ? Error() : e;
      }
      // The key changed: the row leaves its old place and enters under the new key (a
      // time index thus moves it to the data page that covers its new timestamp).
      if (oldKey) {
        Error e = hd.Delete(handle_, entry, *oldKey, pkID);
        if (e && !(e == ErrNotFound)) return e;
      }
      if (newKey) return hd.Insert(handle_, entry, *newKey, pkID, newRow).second;
      return Error();
    });
  });
}

}  // namespace vorn::core
