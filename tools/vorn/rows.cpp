/*
 * Walks a table's rows in key order without loading the whole table. ForEachRow first gathers the
 * (lowest key, page number) pairs from the chosen index, then loads the data pages one by one,
 * filters their rows by range, sorts them and hands them to the callback. Keys are compared as the
 * numbers KeyNumber makes, and FieldOf finds where the key sits in a row of a given version. Order
 * across pages rests on the index; only rows within one page are sorted here.
 */
#include "tools/vorn/rows.h"

#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "index/btree/node.h"
#include "index/btree/primary.h"
#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/time_placement.h"
#include "rows/row_codec.h"

namespace vorn::tool {

namespace {

// A key (up to its first 8 bytes) as an unsigned big-endian number.
uint64_t KeyNumber(ByteView key) {
  // Bytes 01 02 give 258. Longer keys that share their first 8 bytes give the same number.
  uint64_t v = 0;
  for (size_t i = 0; i < key.size() && i < 8; i++) v = (v << 8) | key[i];
  return v;
}

// Offset and width of field fid in rows of the table's versions (by version byte).
struct FieldAt {
  size_t off = 0, width = 0;
};
std::optional<FieldAt> FieldOf(const core::TableState& t, uint8_t version, uint8_t fid) {
  const core::SchemaVersion* ver = t.getVersion(version);
  if (ver == nullptr) return std::nullopt;
  // Byte 0 of a row is its version, so fields start at 1; after fields of 4 and 8 bytes the next
  // is at 13.
  size_t off = 1;
  for (uint8_t id : ver->FieldIndices) {
    if (id >= t.Field.size()) return std::nullopt;
    const size_t w = core::getFieldSize(t.Field[id].FieldType);
    if (id == fid) return FieldAt{off, w};
    off += w;
  }
  return std::nullopt;
}

}  // namespace

Error ForEachRow(const page::HandleDb& h, const core::TableState& t, const KeyRange& range,
                 const std::function<bool(ByteView stored)>& fn) {
  const core::IndexMeta* holder = nullptr;
  for (const core::IndexMeta& m : t.indexMeta.Metas()) {
    if (m.Live() && (m.IndexType == IndexTypeTime || m.IndexType == IndexTypePrimary)) {
      holder = &m;
      break;
    }
  }
  if (holder == nullptr) return ErrNotFound;
  // An index without an entry page means no rows: success, with fn never called.
  if (holder->EntryPage == 0) return Error();

  // The data pages in key order, each with the lowest key it may hold.
  std::vector<std::pair<uint64_t, uint32_t>> pages;
  if (holder->IndexType == IndexTypeTime) {
    index::ChainWalk walk(h, holder->EntryPage, timeindex::MinEntryLen, false, IndexTypeTime);
    for (;;) {
      auto [p, err] = walk.Next();
      if (err) return err;
      if (p.id == 0) break;
      for (uint32_t i = 0; i < p.count; i++) {
        ByteView e = p.EntryAt(i);
        // The last 4 bytes of an entry are the page number, and what precedes them is the key.
        pages.emplace_back(KeyNumber(e.first(e.size() - 4)), util::LoadBE32(e, e.size() - 4));
      }
    }
  } else {
    Error err = btree::btWalkLeaves(h, holder->EntryPage, btree::btPKEntryLen, [&](btree::btNode& leaf) {
      for (uint32_t i = 0; i < leaf.count(); i++) {
        pages.emplace_back(KeyNumber(btree::btKey(leaf.entry(i))), btree::btPID(leaf.entry(i)));
      }
      return true;
    });
    if (err) return err;
  }

  struct Held {
    uint64_t key, id;
    Bytes stored;
  };
  std::vector<Held> batch;
  const uint8_t fid = holder->FieldIDs[0];
  for (size_t i = 0; i < pages.size(); i++) {
    // A page's keys lie between its entry's key and the next entry's (both included).
    if (range.to && pages[i].first > *range.to) break;
    // Strict, since rows equal to the next entry's key may still be here. With entries 10, 40, 60
    // and from 50, page 10 is skipped and page 40 is read.
    if (range.from && i + 1 < pages.size() && pages[i + 1].first < *range.from) continue;
    auto loaded = datapage::DataPage::Load(h, pages[i].second);
    if (loaded.second) return loaded.second;
    const datapage::DataPage* dp = loaded.first.get();
    batch.clear();
    // The callback can only stop the walk, so its error leaves through this variable.
    Error rowErr;
    dp->ForEachRow([&](ByteView stored) {
      std::optional<FieldAt> at = stored.size() > 8 ? FieldOf(t, stored[8], fid) : std::nullopt;
      // Offsets count from the version byte, after the 8-byte id: offset 1 and width 8 need 17
      // bytes.
      if (!at || 8 + at->off + at->width > stored.size()) {
        rowErr = Error::Corrupt(dp->PageID(), "stored row without its key");
        return false;
      }
      const uint64_t key = KeyNumber(stored.subspan(8 + at->off, at->width));
      if ((range.from && key < *range.from) || (range.to && key > *range.to)) return true;
      // The row is copied so that sorting can move it; fn's view points into this batch and must
      // not be kept after the call.
      batch.push_back({key, util::LoadBE64(stored, 0), Bytes(stored.begin(), stored.end())});
      return true;
    });
    if (rowErr) return rowErr;
    std::sort(batch.begin(), batch.end(),
              [](const Held& a, const Held& b) { return a.key != b.key ? a.key < b.key : a.id < b.id; });
    for (const Held& r : batch) {
      // A stop asked for by fn counts as success.
      if (!fn(r.stored)) return Error();
    }
  }
  return Error();
}

}  // namespace vorn::tool
