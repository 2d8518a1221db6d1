#include "index/time_data_page.h"

#include <algorithm>
#include <vector>

#include "index/data_page.h"

namespace vorn::timeindex {

using datapage::DataPage;

Bytes storedRow(uint64_t pkID, ByteView rowData) {
  Bytes row(8 + rowData.size());
  util::StoreBE64(row, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), row.begin() + 8);
  return row;
}

uint32_t findDataPageByTime(std::span<const uint8_t> entries, uint32_t entryLen, uint32_t n, ByteView key) {
  if (entryLen < MinEntryLen || key.size() < 8) return 0;
  n = std::min<uint32_t>(n, static_cast<uint32_t>(entries.size() / entryLen));
  if (n == 0) return 0;
  uint64_t t = util::LoadBE64(key, 0);
  uint32_t left = 0, right = n, result = 0;  // last entry with begin <= t
  while (left < right) {
    uint32_t mid = left + (right - left) / 2;
    if (t < entryBegin(entries.subspan(mid * entryLen, entryLen))) {
      right = mid;
    } else {
      result = mid;
      left = mid + 1;
    }
  }
  return entryDataPage(entries.subspan(result * entryLen, entryLen));
}

namespace {

uint64_t rowTime(ByteView row) {
  return row.size() >= StoredKeyOffset + 8 ? util::LoadBE64(row, StoredKeyOffset) : 0;
}

// A page of `bytes` slot bytes fits when its last slot ends before the end of the page.
bool fits(uint64_t bytes) { return datapage::HdrSize + bytes < datapage::PageSize; }

Bytes keyOfRow(ByteView row, size_t keyLen) {
  Bytes k(keyLen, 0);
  if (row.size() > StoredKeyOffset) {
    size_t n = std::min(keyLen, row.size() - StoredKeyOffset);
    std::copy_n(row.begin() + StoredKeyOffset, n, k.begin());
  }
  return k;
}

}  // namespace

Placement placeRow(const HandleDb& h, uint32_t pageID, uint64_t ts, ByteView entryKey, ByteView storeRow) {
  Placement out;
  if (storeRow.size() > datapage::MaxStoredRow) {
    out.err = datapage::errRowTooLarge;
    return out;
  }
  // The row opens a data page of its own, which needs an entry under entryKey.
  auto openPage = [&]() {
    auto q = DataPage::New(h);
    (void)q->AppendRow(storeRow);
    q->Save();
    out.newPageID = q->PageID();
    out.newEntryKey.assign(entryKey.begin(), entryKey.end());
    return out;
  };
  if (pageID == 0) return openPage();
  {
    // The common cases are worked out in place: a row that fits is appended; on a full
    // page a row no older than any of its live rows opens the next page.
    auto [p, err] = DataPage::Open(h, pageID);
    if (err) {
      out.err = err;
      return out;
    }
    if (!p->IsFull(static_cast<uint32_t>(storeRow.size()))) {
      out.err = p->AppendRow(storeRow);
      return out;
    }
    bool anyLive = false;
    uint64_t maxTs = 0;
    p->ForEachRow([&](ByteView r) {
      anyLive = true;
      maxTs = std::max(maxTs, rowTime(r));
      return true;
    });
    if (!anyLive) {
      // Only deleted slots: reclaim them.
      p->Clear();
      out.err = p->AppendRow(storeRow);
      return out;
    }
    if (ts >= maxTs) return openPage();
  }
  // A late row on a full page: its live rows and the new one are sorted and split, which
  // takes other page calls, so the work is done on a copy of the page.
  auto [p, err] = DataPage::Load(h, pageID);
  if (err) {
    out.err = err;
    return out;
  }
  // In timestamp order, the new row after live rows of its own timestamp, so equal
  // timestamps keep arrival order.
  std::vector<Bytes> rows;
  p->ForEachRow([&](ByteView r) {
    rows.emplace_back(r.begin(), r.end());
    return true;
  });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Bytes& a, const Bytes& b) { return rowTime(a) < rowTime(b); });
  auto at = std::upper_bound(rows.begin(), rows.end(), ts,
                             [](uint64_t t, const Bytes& r) { return t < rowTime(r); });
  rows.insert(at, Bytes(storeRow.begin(), storeRow.end()));
  uint64_t total = 0;
  for (const auto& r : rows) total += 4 + r.size();
  size_t k = rows.size();
  if (!fits(total)) {
    // Split by bytes near the middle.
    uint64_t cum = 0;
    k = 0;
    while (k + 1 < rows.size() && cum + 4 + rows[k].size() <= total / 2) cum += 4 + rows[k++].size();
    if (k == 0) k = 1;
    uint64_t low = 0;
    for (size_t i = 0; i < k; i++) low += 4 + rows[i].size();
    if (!fits(low) || !fits(total - low)) {
      out.err = datapage::errRowTooLarge;
      return out;
    }
  }
  p->Clear();
  for (size_t i = 0; i < k; i++) (void)p->AppendRow(rows[i]);
  if (k < rows.size()) {
    auto q = DataPage::New(h);
    for (size_t i = k; i < rows.size(); i++) (void)q->AppendRow(rows[i]);
    q->Save();
    out.newPageID = q->PageID();
    out.newEntryKey = keyOfRow(rows[k], entryKey.size());
  }
  p->Save();
  return out;
}

std::pair<uint32_t, Error> createDataPageWithID(const HandleDb& h, uint64_t pkID, ByteView rowData) {
  Bytes row = storedRow(pkID, rowData);
  if (row.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};
  auto p = DataPage::New(h);
  (void)p->AppendRow(row);
  p->Save();
  return {p->PageID(), Error()};
}

std::pair<uint32_t, Error> TimeDataPage::CreateDataPage(const HandleDb& h, ByteView, ByteView rowData) {
  return createDataPageWithID(h, 0, rowData);
}

Error TimeDataPage::Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen,
                           uint32_t count, ByteView key, uint64_t pkID, ByteView rowData) {
  if (key.size() < 8) return errShortTimeKey;
  if (entryLen < MinEntryLen) return errRowNotFound;
  uint32_t pageID = findDataPageByTime(indexEntries, entryLen, count, key);
  Bytes keyPart(entryLen - 4, 0);
  std::copy_n(key.begin(), std::min<size_t>(key.size(), keyPart.size()), keyPart.begin());
  Placement pl = placeRow(h, pageID, util::LoadBE64(key, 0), keyPart, storedRow(pkID, rowData));
  if (pl.err) return pl.err;
  if (pl.newPageID == 0) return Error();
  uint64_t at = uint64_t{count} * entryLen;
  if (indexEntries.size() >= at + entryLen) {
    std::copy(pl.newEntryKey.begin(), pl.newEntryKey.end(), indexEntries.begin() + at);
    util::StoreBE32(indexEntries, at + entryLen - 4, pl.newPageID);
  } else if (indexEntries.size() >= at + 4) {
    util::StoreBE32(indexEntries, at, pl.newPageID);
  }
  return errNeedNewEntry;
}

std::pair<Bytes, bool> TimeDataPage::Search(const HandleDb& h, std::span<const uint8_t> indexEntries,
                                            uint32_t entryLen, ByteView key) {
  if (entryLen == 0) return {Bytes(), false};
  uint32_t pageID = findDataPageByTime(indexEntries, entryLen, UINT32_MAX, key);
  if (pageID == 0) return {Bytes(), false};
  auto [p, err] = DataPage::Open(h, pageID);
  if (err) return {Bytes(), false};
  return p->FindRowByIndexKey(key, StoredKeyOffset);
}

Error TimeDataPage::Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen,
                           ByteView key, uint64_t pkID, ByteView rowData) {
  uint32_t pageID = entryLen == 0 ? 0 : findDataPageByTime(indexEntries, entryLen, UINT32_MAX, key);
  if (pageID == 0) return errRowNotFound;
  auto [p, err] = DataPage::Open(h, pageID);
  if (err) return err;
  return p->FindAndUpdateByIndexKey(key, StoredKeyOffset, storedRow(pkID, rowData));
}

Error TimeDataPage::Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen,
                           ByteView key) {
  uint32_t pageID = entryLen == 0 ? 0 : findDataPageByTime(indexEntries, entryLen, UINT32_MAX, key);
  if (pageID == 0) return errRowNotFound;
  auto [p, err] = DataPage::Open(h, pageID);
  if (err) return err;
  if (!p->DeleteByIndexKey(key, StoredKeyOffset)) return errRowNotFound;
  // An emptied page stays: its entry still names it.
  p->Save();
  return Error();
}

}  // namespace vorn::timeindex
