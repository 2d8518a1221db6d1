#include "index/time_placement.h"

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
    // An empty page takes any row up to MaxStoredRow, checked above.
    out.err = q->AppendRow(storeRow);
    if (!out.err) out.err = q->Save();
    if (out.err) return out;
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
      out.err = p->Clear();
      if (!out.err) out.err = p->AppendRow(storeRow);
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
  // Each part fits its page (checked above), so the appends only fail as writes do.
  auto fill = [&](DataPage& d, size_t from, size_t to) -> Error {
    for (size_t i = from; i < to; i++) {
      if (Error err = d.AppendRow(rows[i])) return err;
    }
    return d.Save();
  };
  if (k < rows.size()) {
    auto q = DataPage::New(h);
    if ((out.err = fill(*q, k, rows.size()))) return out;
    out.newPageID = q->PageID();
    out.newEntryKey = keyOfRow(rows[k], entryKey.size());
  }
  if ((out.err = p->Clear())) return out;
  out.err = fill(*p, 0, k);
  return out;
}

std::pair<uint32_t, Error> createDataPageWithID(const HandleDb& h, uint64_t pkID, ByteView rowData) {
  Bytes row = storedRow(pkID, rowData);
  if (row.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};
  auto p = DataPage::New(h);
  Error err = p->AppendRow(row);
  if (!err) err = p->Save();
  if (err) return {0, err};
  return {p->PageID(), Error()};
}

}  // namespace vorn::timeindex
