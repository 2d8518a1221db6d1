#include <algorithm>
#include <deque>

#include "rows/router.h"

#include "rows/row_codec.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "index/chain_page.h"
#include "index/composite_handler.h"
#include "index/data_page.h"
#include "index/registry.h"
#include "index/time_placement.h"
#include "common/field_types.h"
#include "common/byte_order.h"

namespace vorn::core {

namespace {

bool Holds(IndexType t) { return t == IndexTypeTime || t == IndexTypePrimary; }

const index::CompositeHandler& Composite(const index::IndexRegistry& registry) {
  return *static_cast<const index::CompositeHandler*>(registry.GetHandler(IndexTypeCompose));
}

// The handler of an index: its kind's, or for a composite index of the holding-key form
// the composite handler's operations of that form, whose keys end with the row's holding
// key (entryKeyOf makes them).
const index::IndexHandler* HandlerOf(const index::IndexRegistry& registry, const IndexMeta& meta) {
  if (meta.IndexType == IndexTypeCompose && meta.HoldingKeyForm()) return &Composite(registry).HoldingKeyForm();
  return registry.GetHandler(meta.IndexType);
}

// Calls fn(meta, handler) for every live definition whose kind has a handler, in catalog
// order, and stops at the first error fn returns.
template <typename Fn>
Error ForEachIndex(std::deque<IndexMeta>& metas, const index::IndexRegistry& registry, Fn&& fn) {
  for (IndexMeta& meta : metas) {
    if (!meta.Live()) continue;
    const index::IndexHandler* h = HandlerOf(registry, meta);
    if (h == nullptr) continue;
    if (Error err = fn(meta, *h)) return err;
  }
  return Error();
}

// The key as an index stores it: a shorter key is zero-padded to the key a row gives.
// Two keys name the same entry when they agree up to the shorter one's length and the
// longer one has only zeros after it.
Error errMissingRow(const IndexMeta& meta) { return Error::Corrupt(meta.EntryPage, "index lacks a row it must hold"); }

bool sameKey(ByteView rowKey, ByteView indexKey) {
  const size_t n = std::min(rowKey.size(), indexKey.size());
  if (!std::equal(rowKey.begin(), rowKey.begin() + n, indexKey.begin())) return false;
  auto zero = [](uint8_t b) { return b == 0; };
  return std::all_of(rowKey.begin() + n, rowKey.end(), zero) && std::all_of(indexKey.begin() + n, indexKey.end(), zero);
}

}  // namespace

Router::Router(TableState& table, const index::IndexRegistry& registry)
    : table_(table), handle_(table.indexMeta.Handle()), registry_(registry) {}

// Where field fid lies in a row of this schema version and size: offset and width; none
// when that version has no such field. A row of a version the table does not know, or too
// short for its slots, is damage (reported at page `where`).
std::pair<std::optional<std::pair<size_t, size_t>>, Error> Router::fieldSlot(uint8_t version, size_t rowSize,
                                                                             uint8_t fid, uint32_t where) const {
  const SchemaVersion* ver = table_.getVersion(version);
  if (ver == nullptr) return {std::nullopt, Error::Corrupt(where, "stored row of an unknown schema version")};
  size_t off = 1;
  for (uint8_t id : ver->FieldIndices) {
    if (id >= table_.Field.size()) return {std::nullopt, ErrCorruptSchema};
    const size_t width = getFieldSize(table_.Field[id].FieldType);
    if (id == fid) {
      if (off + width > rowSize) {
        return {std::nullopt, Error::Corrupt(where, "stored row shorter than its schema version")};
      }
      return {std::pair<size_t, size_t>{off, width}, Error()};
    }
    off += width;
  }
  return {std::nullopt, Error()};
}

// The key a row gives an index: the slot of the index's first field under the row's
// schema version; none when that version has no such field.
std::pair<std::optional<std::pair<size_t, size_t>>, Error> Router::keySlot(uint8_t version, size_t rowSize,
                                                                           const IndexMeta& meta) const {
  if (meta.FieldCnt == 0) return {std::nullopt, Error()};
  return fieldSlot(version, rowSize, meta.FieldIDs[0], meta.EntryPage);
}

// The bytes of field fid in a row, copied out of it.
std::pair<std::optional<ByteView>, Error> Router::fieldView(ByteView rowData, uint8_t fid, uint32_t where) const {
  if (rowData.empty()) return {std::nullopt, Error::Corrupt(where, "stored row without a schema version")};
  auto [slot, err] = fieldSlot(rowData[0], rowData.size(), fid, where);
  if (err || !slot) return {std::nullopt, err};
  return {rowData.subspan(slot->first, slot->second), Error()};
}

std::pair<std::optional<Bytes>, Error> Router::fieldOf(ByteView rowData, uint8_t fid, uint32_t where) const {
  auto [field, err] = fieldView(rowData, fid, where);
  if (err || !field) return {std::nullopt, err};
  return {Bytes(field->begin(), field->end()), Error()};
}

// The key of one row, in it; none for an index without fields.
std::pair<std::optional<ByteView>, Error> Router::keyView(ByteView rowData, const IndexMeta& meta) const {
  if (meta.FieldCnt == 0) return {std::nullopt, Error()};
  return fieldView(rowData, meta.FieldIDs[0], meta.EntryPage);
}

// The key of one row, copied out of it.
std::pair<std::optional<Bytes>, Error> Router::keyOf(ByteView rowData, const IndexMeta& meta) const {
  auto [key, err] = keyView(rowData, meta);
  if (err || !key) return {std::nullopt, err};
  return {Bytes(key->begin(), key->end()), Error()};
}

// The key of a row's entry in meta: the field's key, followed in a secondary tree or a
// composite index of the holding-key form by the row's holding key (its first field's
// first 8 bytes; zeros when its version lacks the field).
std::pair<std::optional<Bytes>, Error> Router::entryKeyOf(ByteView rowData, const IndexMeta& meta) const {
  std::pair<std::optional<Bytes>, Error> keyed = keyOf(rowData, meta);
  if (keyed.second || !keyed.first || !meta.HoldingKeyForm()) return keyed;
  auto [first, err] = fieldOf(rowData, 0, meta.EntryPage);
  if (err) return {std::nullopt, err};
  const Bytes hk = btree::SBTHoldingKey(first ? ByteView(*first) : ByteView());
  keyed.first->insert(keyed.first->end(), hk.begin(), hk.end());
  return keyed;
}

// A lookup through meta found nothing: absence, unless the index's entry page is not the
// index's. A secondary tree's keys are as wide as its field, and the holding key in the
// holding-key form (the first insert sets the width from a row), so a tree of another width is another index's tree: ErrNotFound or
// Error::Corrupt.
Error Router::checkMiss(const IndexMeta& meta) const {
  if (meta.EntryPage == 0 || (meta.IndexType != IndexTypeStr && meta.IndexType != IndexTypeBTree)) return ErrNotFound;
  const uint8_t fid = meta.FieldIDs[0];
  if (fid >= table_.Field.size()) return ErrCorruptSchema;
  auto [keyLen, err] = btree::SBTKeyLen(meta.EntryPage, handle_);
  if (err) return err;
  const uint32_t extra = meta.HoldingKeyForm() ? btree::SBTHoldingKeyLen : 0;
  if (keyLen != getFieldSize(table_.Field[fid].FieldType) + extra) {
    return Error::Corrupt(meta.EntryPage, "tree keys of another width than the index's field");
  }
  return ErrNotFound;
}

// Checks that stored (id, then row bytes), found through meta under indexKey, is the row
// the index promised: it gives meta indexKey, and it has the id wantID when one is named.
Error Router::checkHit(const IndexMeta& meta, ByteView stored, ByteView indexKey,
                       std::optional<uint64_t> wantID) const {
  if (stored.size() < 9) return Error::Corrupt(meta.EntryPage, "stored row shorter than its id and version");
  if (wantID && util::LoadBE64(stored, 0) != *wantID) {
    return Error::Corrupt(meta.EntryPage, "index entry leads to a row of another id");
  }
  auto [key, err] = keyView(stored.subspan(8), meta);
  if (err) return err;
  if (!key || !sameKey(*key, indexKey)) return Error::Corrupt(meta.EntryPage, "index entry leads to a row of another key");
  return Error();
}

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

// Once per open, unless a checksummed record vouches for the counter: the first id handed
// out must be above every id stored, or the record's NextRowID was lowered.
Error Router::checkIDsAbove(uint64_t firstID) {
  if (idsChecked_ || table_.nextRowIDVouched) return Error();
  auto [largest, err] = largestStoredID();
  if (err) return err;
  if (firstID <= largest) return Error::Corrupt(table_.tablePageID, "next row id is not above the ids stored");
  idsChecked_ = true;
  return Error();
}

// A time or primary index knows a row on its data pages by the bytes right after the id
// and the version byte: its key field (field 0) must be a row's first slot. A row of a
// version that lacks the field, or keeps it in another slot, would be stored where no
// lookup by its key finds it, or in no holding index at all while its secondary entries
// name it; such rows are refused before anything is written.
Error Router::checkHoldable(uint8_t version, size_t rowSize) const {
  const size_t metas = table_.indexMeta.Metas().size();
  if (holdable_ && holdable_->version == version && holdable_->rowSize == rowSize && holdable_->metas == metas) {
    return Error();
  }
  for (const IndexMeta& meta : table_.indexMeta.Metas()) {
    if (!meta.Live() || !Holds(meta.IndexType)) continue;
    auto [slot, err] = keySlot(version, rowSize, meta);
    if (err) return err;
    if (!slot || slot->first != 1) {
      return Error::Corrupt(table_.tablePageID, "schema version whose first slot is not the key of the time or primary index");
    }
  }
  holdable_ = Holdable{version, rowSize, metas};
  return Error();
}

Error Router::InsertRow(uint64_t pkID, ByteView rowData) {
  primaryDPs_.reset();
  if (rowData.empty() || table_.getVersion(rowData[0]) == nullptr) {
    return Error::Corrupt(table_.tablePageID, "row of a schema version the table does not have");
  }
  if (Error err = checkHoldable(rowData[0], rowData.size())) return err;
  if (Error err = checkIDsAbove(pkID)) return err;
  // The kinds that prepare an insert see their key first (in the row, not copied), so that
  // what the insert reads is fetched while the indexes before them take the row.
  (void)ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) {
    if (!h.Prepares() || meta.EntryPage == 0) return Error();
    auto [key, err] = keyView(rowData, meta);
    if (!err && key) h.Prepare(handle_, meta.EntryPage, *key);
    return Error();
  });
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) -> Error {
    // The key as the row holds it, but in the holding-key form, which appends the holding key.
    ByteView key;
    std::optional<Bytes> held;
    if (meta.HoldingKeyForm()) {
      auto [k, err] = entryKeyOf(rowData, meta);
      if (err) return err;
      if (!k) return Error();
      held = std::move(k);
      key = *held;
    } else {
      auto [k, err] = keyView(rowData, meta);
      if (err) return err;
      if (!k) return Error();
      key = *k;
    }
    return withEntryPage(meta, h, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Insert(handle_, entry, key, pkID, rowData).second;
    });
  });
}

Error Router::InsertRows(uint64_t firstID, ByteView rows, size_t rowSize) {
  if (rowSize == 0 || rows.size() < rowSize) return Error();
  const size_t n = rows.size() / rowSize;
  // Rows of one batch share a schema version: each index finds its key at one place.
  const uint8_t version = rows[0];
  for (size_t i = 0; i < n; i++) {
    if (rows[i * rowSize] != version) {
      for (size_t k = 0; k < n; k++) {
        if (Error err = InsertRow(firstID + k, rows.subspan(k * rowSize, rowSize))) return err;
      }
      return Error();
    }
  }
  primaryDPs_.reset();
  if (table_.getVersion(version) == nullptr) {
    return Error::Corrupt(table_.tablePageID, "row of a schema version the table does not have");
  }
  if (Error err = checkHoldable(version, rowSize)) return err;
  if (Error err = checkIDsAbove(firstID)) return err;
  std::vector<index::IndexHandler::BatchItem> items;
  std::vector<Bytes> entryKeys;  // the keys of a holding-key form tree, which no row holds whole
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) -> Error {
    auto [slot, err] = keySlot(version, rowSize, meta);
    if (err) return err;
    if (!slot) return Error();
    items.clear();
    entryKeys.clear();
    if (meta.HoldingKeyForm()) {
      for (size_t i = 0; i < n; i++) {
        auto [key, kerr] = entryKeyOf(rows.subspan(i * rowSize, rowSize), meta);
        if (kerr) return kerr;
        if (!key) return Error();
        entryKeys.push_back(std::move(*key));
      }
    }
    for (size_t i = 0; i < n; i++) {
      ByteView row = rows.subspan(i * rowSize, rowSize);
      ByteView key = entryKeys.empty() ? row.subspan(slot->first, slot->second) : ByteView(entryKeys[i]);
      items.push_back({key, firstID + i, row});
    }
    return withEntryPage(meta, h, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.InsertBatch(handle_, entry, items);
    });
  });
}

// The largest id on the data pages of the table's first holding index (0 without one).
// Ids are handed out in ascending order, so every later id must be above it.
std::pair<uint64_t, Error> Router::largestStoredID() {
  IndexMeta* meta = firstHolding();
  if (meta == nullptr || meta->EntryPage == 0) return {0, Error()};
  auto [ids, err] = dataPageIDs(*meta);
  if (err) return {0, err};
  primaryDPs_ = std::move(ids);
  dpBounds_.assign(primaryDPs_->size(), PageBounds{});
  uint64_t largest = 0;
  for (uint32_t id : *primaryDPs_) {
    auto [dp, lerr] = datapage::DataPage::Load(handle_, id);
    if (lerr) return {0, lerr};
    if (dp->Count() > 0) largest = std::max(largest, dp->MaxPK());
  }
  return {largest, Error()};
}

// The live index named idxName, once indexKey is known to be as long as the index's
// field: a key of another length would be compared against the wrong bytes.
std::pair<IndexMeta*, Error> Router::namedIndex(std::string_view idxName, ByteView indexKey) {
  IndexMeta* meta = table_.indexMeta.findIndexMetaByName(idxName);
  if (meta == nullptr) return {nullptr, ErrIndexNotFound};
  if (meta->FieldCnt == 0 || meta->FieldIDs[0] >= table_.Field.size()) return {nullptr, ErrCorruptSchema};
  if (indexKey.size() != getFieldSize(table_.Field[meta->FieldIDs[0]].FieldType)) return {nullptr, ErrKeyWrongLength};
  return {meta, Error()};
}

std::pair<uint64_t, Error> Router::BackFill(IndexMeta& meta) {
  primaryDPs_.reset();
  const index::IndexHandler* h = HandlerOf(registry_, meta);
  IndexMeta* source = firstHolding();
  if (h == nullptr || source == nullptr || source == &meta || source->EntryPage == 0) return {0, Error()};
  auto [ids, err] = dataPageIDs(*source);
  if (err) return {0, err};
  uint64_t smallest = 0;
  // A kind with a builder (the secondary tree) is made from every row at once. Any other
  // secondary index takes its entries in key order: each insert then lands next to the
  // one before it instead of at a random place.
  std::unique_ptr<index::IndexBuilder> builder = meta.EntryPage == 0 ? h->Builder() : nullptr;
  const bool sorted = !Holds(meta.IndexType) && !builder;
  std::vector<std::pair<Bytes, uint64_t>> entries;
  std::vector<Bytes> rows;
  for (uint32_t id : ids) {
    auto [dp, lerr] = datapage::DataPage::Load(handle_, id);
    if (lerr) return {0, lerr};
    rows.clear();
    dp->ForEachRow([&rows](ByteView stored) {
      rows.emplace_back(stored.begin(), stored.end());
      return true;
    });
    for (const Bytes& stored : rows) {
      if (stored.size() < 9) return {0, Error::Corrupt(id, "stored row shorter than its id and version")};
      const uint64_t pkID = util::LoadBE64(stored, 0);
      const ByteView rowData = ByteView(stored).subspan(8);
      std::pair<std::optional<Bytes>, Error> keyed = entryKeyOf(rowData, meta);
      if (keyed.second) return {0, keyed.second};
      if (!keyed.first) continue;
      if (smallest == 0 || pkID < smallest) smallest = pkID;
      if (builder) {
        if (Error e = builder->Add(*keyed.first, pkID, rowData)) return {0, e};
        continue;
      }
      if (sorted) {
        entries.emplace_back(std::move(*keyed.first), pkID);
        continue;
      }
      const Bytes& key = *keyed.first;
      Error e = withEntryPage(meta, *h, [&](const index::IndexHandler& hd, uint32_t& entry) {
        return hd.Insert(handle_, entry, key, pkID, rowData).second;
      });
      if (e) return {0, e};
    }
  }
  if (builder) {
    Error e = withEntryPage(meta, *h, [&](const index::IndexHandler&, uint32_t& entry) {
      return builder->Finish(handle_, entry);
    });
    if (e) return {0, e};
  }
  if (meta.IndexType == IndexTypeCompose && meta.HoldingKeyForm()) {
    // A composite chain is in (key, id) order; its keys end with the holding key.
    const size_t hkLen = btree::SBTHoldingKeyLen;
    std::sort(entries.begin(), entries.end(), [hkLen](const auto& a, const auto& b) {
      const ByteView ka = ByteView(a.first).first(a.first.size() - hkLen);
      const ByteView kb = ByteView(b.first).first(b.first.size() - hkLen);
      if (!std::equal(ka.begin(), ka.end(), kb.begin(), kb.end())) {
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
      }
      return a.second < b.second;
    });
  } else {
    std::sort(entries.begin(), entries.end());
  }
  for (const auto& kv : entries) {
    const Bytes& key = kv.first;
    const uint64_t pkID = kv.second;
    Error e = withEntryPage(meta, *h, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Insert(handle_, entry, key, pkID, ByteView()).second;
    });
    if (e) return {0, e};
  }
  primaryDPs_.reset();
  return {smallest, Error()};
}

std::pair<Bytes, Error> Router::Find(std::string_view idxName, ByteView indexKey) {
  auto [meta, merr] = namedIndex(idxName, indexKey);
  if (merr) return {{}, merr};
  const index::IndexHandler* h = HandlerOf(registry_, *meta);
  if (h == nullptr) return {{}, ErrNotFound};
  if (meta->HoldingKeyForm()) {
    auto [sh, serr] = findHoldingForm(*meta, indexKey);
    if (serr) return {{}, serr};
    return {std::move(sh.stored), Error()};
  }
  auto [hit, err] = h->Find(handle_, meta->EntryPage, indexKey, index::AnyPK);
  if (err == ErrNotFound) err = checkMiss(*meta);
  if (err) return {{}, err};
  if (Holds(meta->IndexType)) {
    if (Error cerr = checkHit(*meta, hit, indexKey, std::nullopt)) return {{}, cerr};
    return {std::move(hit), Error()};
  }
  if (hit.size() != 8) return {{}, Error::Corrupt(meta->EntryPage, "index entry without a primary key id")};
  const uint64_t pkID = util::LoadBE64(hit, 0);
  auto [stored, rerr] = Resolve(pkID);
  if (rerr == ErrNotFound && firstHolding() != nullptr && firstHolding()->MustHold(pkID)) {
    rerr = errMissingRow(*firstHolding());
  }
  if (rerr) return {{}, rerr};
  if (Error cerr = checkHit(*meta, stored, indexKey, pkID)) return {{}, cerr};
  return {std::move(stored), Error()};
}

// The row an entry of the holding-key form names by holding key hk and id pkID, found
// through the table's first holding index on the pages that may hold rows of the holding
// key alone. An entry whose row is not there, or whose row has another holding key, is
// damage: every row reached the index through an insert or its build, with its own
// holding key.
std::pair<Bytes, Error> Router::resolveAt(const IndexMeta& meta, ByteView hk, uint64_t pkID) {
  if (hk.size() != btree::SBTHoldingKeyLen) return {{}, Error::Corrupt(meta.EntryPage, "index entry too short")};
  IndexMeta* holder = firstHolding();
  if (holder == nullptr || registry_.GetHandler(holder->IndexType) == nullptr) return {{}, ErrNotFound};
  // The data pages that may hold rows of hk, each read in place (a hit reads a row, not a
  // copy of its page): a time index's candidates, or the one page a primary tree maps hk to.
  std::vector<uint32_t> pages;
  if (holder->EntryPage != 0 && holder->IndexType == IndexTypeTime) {
    auto [c, cerr] = registry_.Time().CandidatePages(handle_, holder->EntryPage, hk);
    if (cerr) return {{}, cerr};
    pages = std::move(c);
  } else if (holder->EntryPage != 0) {
    btree::PKFloor at = btree::BTreePKFloor(holder->EntryPage, hk, handle_);
    if (at.err) return {{}, at.err};
    if (at.found && !at.below) pages.push_back(at.dpID);
  }
  const Bytes pk = util::EncodeBE64(pkID);
  Bytes stored;
  for (uint32_t id : pages) {
    auto [dp, derr] = datapage::DataPage::Open(handle_, id);
    if (derr) return {{}, derr};
    auto [row, found] = dp->FindRow(datapage::DataPage::RowKey::ByPK(pk));
    if (found) {
      stored = std::move(row);
      break;
    }
  }
  if (stored.empty()) return {{}, Error::Corrupt(meta.EntryPage, "index entry names no row under its holding key")};
  if (stored.size() < 9 || util::LoadBE64(stored, 0) != pkID) {
    return {{}, Error::Corrupt(holder->EntryPage, "row found by id has another id")};
  }
  auto [first, ferr] = fieldOf(ByteView(stored).subspan(8), 0, holder->EntryPage);
  if (ferr) return {{}, ferr};
  if (btree::SBTHoldingKey(first ? ByteView(*first) : ByteView()) != Bytes(hk.begin(), hk.end())) {
    return {{}, Error::Corrupt(meta.EntryPage, "index entry carries another row's holding key")};
  }
  return {std::move(stored), Error()};
}

// A lookup by field key in an index of the holding-key form: the first entry with that key
// (a tree's first in (key, holding key) order, a composite chain's smallest id), resolved by
// its holding key and id, and checked as Find checks a hit. entryKey: the entry's key with
// its holding key, as entryKeyOf makes it.
std::pair<Router::SecondaryHit, Error> Router::findHoldingForm(const IndexMeta& meta, ByteView indexKey) {
  SecondaryHit hit;
  Bytes hk;
  if (meta.IndexType == IndexTypeCompose) {
    auto [found, err] = Composite(registry_).FindEntry(handle_, meta.EntryPage, indexKey, index::AnyPK, true);
    if (err) return {{}, err};
    hit.pkID = found.id;
    hk = std::move(found.holdingKey);
    hit.entryKey.assign(indexKey.begin(), indexKey.end());
    hit.entryKey.insert(hit.entryKey.end(), hk.begin(), hk.end());
  } else {
    auto [entry, err] = btree::SBTFindPrefix(meta.EntryPage, indexKey, handle_);
    if (err == ErrNotFound) err = checkMiss(meta);
    if (err) return {{}, err};
    if (entry.size() < btree::SBTHoldingKeyLen + 8) return {{}, Error::Corrupt(meta.EntryPage, "index entry too short")};
    hit.pkID = util::LoadBE64(entry, entry.size() - 8);
    hk.assign(entry.end() - 8 - btree::SBTHoldingKeyLen, entry.end() - 8);
    hit.entryKey.assign(entry.begin(), entry.end() - 8);
  }
  auto [stored, rerr] = resolveAt(meta, hk, hit.pkID);
  if (rerr) return {{}, rerr};
  if (Error cerr = checkHit(meta, stored, indexKey, hit.pkID)) return {{}, cerr};
  hit.stored = std::move(stored);
  return {std::move(hit), Error()};
}

std::pair<Bytes, bool> Router::SearchByIndex(std::string_view idxName, ByteView indexKey) {
  auto [row, err] = Find(idxName, indexKey);
  if (err) return {{}, false};
  return {std::move(row), true};
}

IndexMeta* Router::firstHolding() {
  for (IndexMeta& meta : table_.indexMeta.Metas())
    if (meta.Live() && Holds(meta.IndexType)) return &meta;
  return nullptr;
}

std::pair<Bytes, bool> Router::ResolveByPK(uint64_t pkID) {
  auto [row, err] = Resolve(pkID);
  if (err) return {{}, false};
  return {std::move(row), true};
}

std::pair<Bytes, Error> Router::Resolve(uint64_t pkID) {
  IndexMeta* meta = firstHolding();
  if (meta == nullptr) return {{}, ErrNotFound};
  const index::IndexHandler* h = registry_.GetHandler(meta->IndexType);
  if (h == nullptr) return {{}, ErrNotFound};
  auto [quick, qerr] = ResolveByBounds(pkID);
  if (qerr) return {{}, qerr};
  if (!quick.empty()) return {std::move(quick), Error()};
  auto [row, err] = h->Find(handle_, meta->EntryPage, {}, pkID);
  if (err) return {{}, err};
  if (row.size() < 8 || util::LoadBE64(row, 0) != pkID) {
    return {{}, Error::Corrupt(meta->EntryPage, "row found by id has another id")};
  }
  return {std::move(row), Error()};
}

std::pair<Bytes, Error> Router::ResolveByBounds(uint64_t pkID) {
  IndexMeta* meta = firstHolding();
  if (meta == nullptr) return {{}, Error()};
  const Bytes pk = util::EncodeBE64(pkID);

  // Rows get ascending ids as they arrive, so the data pages of an index, in the order
  // the index lists them, usually hold ascending id ranges: a search by halving over
  // their bounds finds the page in a few reads. When that guess misses, Resolve's caller
  // falls back to a search by id (which looks everywhere and reports damage).
  // A walk that ends in damage leaves a shorter list; the search by id reports it.
  // The list is rebuilt after every write (a page of it may have been freed since); for a
  // time index that reads its chain pages, for a primary index its tree's leaves.
  // The bounds of each page are remembered as long as the list is: between two writes
  // a halving reads only the pages no earlier one read.
  if (!primaryDPs_) {
    primaryDPs_ = dataPageIDs(*meta).first;
    dpBounds_.assign(primaryDPs_->size(), PageBounds{});
  }
  const std::vector<uint32_t>& ids = *primaryDPs_;
  if (dpBounds_.size() != ids.size()) dpBounds_.assign(ids.size(), PageBounds{});
  auto bounds = [&](size_t i) -> std::pair<const PageBounds*, Error> {
    PageBounds& b = dpBounds_[i];
    if (!b.known) {
      auto [dp, err] = datapage::DataPage::Open(handle_, ids[i]);
      if (err) return {nullptr, err};
      b = PageBounds{true, dp->Count() == 0, dp->MinPK(), dp->MaxPK()};
    }
    return {&b, Error()};
  };
  size_t left = 0, right = ids.size();
  while (left < right) {
    size_t mid = left + (right - left) / 2;
    auto [b, err] = bounds(mid);
    if (err) return {{}, err};
    if (!b->empty && b->max >= pkID) {
      right = mid;
    } else {
      left = mid + 1;
    }
  }
  if (left < ids.size()) {
    auto [b, berr] = bounds(left);
    if (berr) return {{}, berr};
    if (b->empty || pkID < b->min || b->max < pkID) return {{}, Error()};
    auto [dp, err] = datapage::DataPage::Open(handle_, ids[left]);
    if (err) return {{}, err};
    {
      auto [row, found] = dp->FindRow(datapage::DataPage::RowKey::ByPK(pk));
      if (found) return {std::move(row), Error()};
    }
  }
  return {{}, Error()};
}

std::pair<std::vector<uint32_t>, Error> Router::dataPageIDs(const IndexMeta& meta) {
  if (meta.IndexType == IndexTypePrimary) return btree::DataPageIDs(handle_, meta.EntryPage);
  // A time index: the data pages its chain entries name, in chain order.
  std::vector<uint32_t> ids;
  index::ChainWalk walk(handle_, meta.EntryPage, timeindex::MinEntryLen, false, IndexTypeTime);
  for (;;) {
    auto [cp, err] = walk.Next();
    if (err) return {std::move(ids), err};
    if (cp.id == 0) return {std::move(ids), Error()};
    for (uint32_t i = 0; i < cp.count; i++) {
      auto e = cp.Entry(i);
      uint32_t dp = util::LoadBE32(e, e.size() - 4);
      if (dp != 0) ids.push_back(dp);
    }
  }
}

std::pair<uint64_t, Error> Router::DeleteByKey(std::string_view idxName, ByteView indexKey) {
  primaryDPs_.reset();
  // Not a structured binding: lambdas below capture it.
  const std::pair<IndexMeta*, Error> found = namedIndex(idxName, indexKey);
  IndexMeta* const named = found.first;
  const Error& merr = found.second;
  if (merr) return {0, merr};
  const index::IndexHandler* h = HandlerOf(registry_, *named);
  if (h == nullptr) return {0, ErrNotFound};

  // Find the row first: its id, and its bytes when some index holds them. Either is
  // checked to be the row the entry promised before anything is removed.
  // A holding-key tree names the row by its holding key and id: the entry to remove is
  // (indexKey, holding key) and the row is found on its holding index's pages directly.
  Bytes namedKey(indexKey.begin(), indexKey.end());
  std::optional<Bytes> row;
  Bytes hit;
  if (named->HoldingKeyForm()) {
    auto [sh, serr] = findHoldingForm(*named, indexKey);
    if (serr) return {0, serr};
    hit = util::EncodeBE64(sh.pkID);
    row = Bytes(sh.stored.begin() + 8, sh.stored.end());
    namedKey = std::move(sh.entryKey);
  } else {
    auto [found, ferr] = h->Find(handle_, named->EntryPage, indexKey, index::AnyPK);
    if (ferr == ErrNotFound) ferr = checkMiss(*named);
    if (ferr) return {0, ferr};
    hit = std::move(found);
  }
  if (hit.size() < 8) return {0, Error::Corrupt(named->EntryPage, "index entry without a primary key id")};
  const uint64_t pkID = util::LoadBE64(hit, 0);
  if (row) {
    // A holding-key tree's row, found and checked above.
  } else if (Holds(named->IndexType)) {
    if (Error cerr = checkHit(*named, hit, indexKey, std::nullopt)) return {0, cerr};
    row = Bytes(hit.begin() + 8, hit.end());
  } else {
    auto [stored, rerr] = Resolve(pkID);
    if (rerr == ErrNotFound && firstHolding() != nullptr && firstHolding()->MustHold(pkID)) rerr = errMissingRow(*firstHolding());
    if (rerr && !(rerr == ErrNotFound)) return {0, rerr};
    if (!rerr) {
      if (Error cerr = checkHit(*named, stored, indexKey, pkID)) return {0, cerr};
      row = Bytes(stored.begin() + 8, stored.end());
    }
  }

  // The named index loses exactly the entry it found.
  Error err = withEntryPage(*named, *h, [&](const index::IndexHandler& hd, uint32_t& entry) {
    return hd.Delete(handle_, entry, namedKey, pkID);
  });
  if (err) return {0, err};
  // An entry whose id no holding index has (none defined, or defined after the row): only
  // the entry goes.
  if (!row) return {pkID, Error()};

  // Every other index loses the row's entry under the key the row gives it. An index
  // that never received the row (defined after it was inserted) reports not found; one
  // that must hold it and does not is damaged.
  err = ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& other) -> Error {
    if (&meta == named) return Error();
    std::pair<std::optional<Bytes>, Error> keyed = entryKeyOf(*row, meta);
    if (keyed.second) return keyed.second;
    if (!keyed.first) return Error();
    const Bytes& key = *keyed.first;
    Error e = withEntryPage(meta, other, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Delete(handle_, entry, key, pkID);
    });
    if (e == ErrNotFound) {
      return meta.MustHold(pkID) ? errMissingRow(meta) : Error();
    }
    return e;
  });
  if (err) return {0, err};
  primaryDPs_.reset();
  return {pkID, Error()};
}

Error Router::UpdateByKey(uint64_t pkID, ByteView oldRow, ByteView newRow) {
  primaryDPs_.reset();
  if (newRow.empty() || table_.getVersion(newRow[0]) == nullptr) {
    return Error::Corrupt(table_.tablePageID, "row of a schema version the table does not have");
  }
  if (Error err = checkHoldable(newRow[0], newRow.size())) return err;
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& h) -> Error {
    std::pair<std::optional<Bytes>, Error> oldKeyed = entryKeyOf(oldRow, meta), newKeyed = entryKeyOf(newRow, meta);
    if (oldKeyed.second) return oldKeyed.second;
    if (newKeyed.second) return newKeyed.second;
    const std::optional<Bytes>& oldKey = oldKeyed.first;
    const std::optional<Bytes>& newKey = newKeyed.first;
    auto missing = [&](const Error& e) -> Error {
      if (!(e == ErrNotFound)) return e;
      // An index defined after the row was inserted never received it; like a delete,
      // the update leaves such an index without the row instead of refusing.
      return meta.MustHold(pkID) ? errMissingRow(meta) : Error();
    };
    return withEntryPage(meta, h, [&](const index::IndexHandler& hd, uint32_t& entry) -> Error {
      if (oldKey && newKey && *oldKey == *newKey) {
        // Same key: a holding index replaces the stored row in place; a secondary entry
        // (key, id) stays as it is.
        if (!Holds(meta.IndexType)) return Error();
        // The handler's own update may settle for another row of the same key when it
        // does not find this id; only a row found by its id, on the pages the update
        // looks at (those that may hold the key), is replaced. A row of this id elsewhere
        // (its key damaged) is not one the update can reach.
        if (Error e = hd.FindAt(handle_, entry, *oldKey, pkID).second) return missing(e);
        return missing(hd.Update(handle_, entry, *oldKey, newRow, pkID));
      }
      // The key changed: the row leaves its old place and enters under the new key (a
      // time index thus moves it to the data page that covers its new timestamp).
      if (oldKey) {
        if (Error e = missing(hd.Delete(handle_, entry, *oldKey, pkID))) return e;
      }
      if (newKey) return hd.Insert(handle_, entry, *newKey, pkID, newRow).second;
      return Error();
    });
  });
}

// ---- Retention (src/rows/retention.cpp) ----

IndexMeta* Router::FindIndex(std::string_view idxName) { return table_.indexMeta.findIndexMetaByName(idxName); }

bool Router::OthersNeedRows(const IndexMeta& except) {
  for (IndexMeta& meta : table_.indexMeta.Metas()) {
    if (&meta != &except && meta.Live() && registry_.GetHandler(meta.IndexType) != nullptr) return true;
  }
  return false;
}

Error Router::DeleteFromOthers(const IndexMeta& except, uint64_t pkID, ByteView rowData) {
  primaryDPs_.reset();
  return ForEachIndex(table_.indexMeta.Metas(), registry_, [&](IndexMeta& meta, const index::IndexHandler& other) -> Error {
    if (&meta == &except) return Error();
    std::pair<std::optional<Bytes>, Error> keyed = entryKeyOf(rowData, meta);
    if (keyed.second) return keyed.second;
    if (!keyed.first) return Error();
    const Bytes& key = *keyed.first;
    Error e = withEntryPage(meta, other, [&](const index::IndexHandler& hd, uint32_t& entry) {
      return hd.Delete(handle_, entry, key, pkID);
    });
    if (e == ErrNotFound) return meta.MustHold(pkID) ? errMissingRow(meta) : Error();
    return e;
  });
}

// ---- end Retention ----

}  // namespace vorn::core
