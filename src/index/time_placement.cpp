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
bool fits(uint64_t bytes) { return datapage::SlotsFitPage(bytes); }

Bytes keyOfRow(ByteView row, size_t keyLen) {
  Bytes k(keyLen, 0);
  if (row.size() > StoredKeyOffset) {
    size_t n = std::min(keyLen, row.size() - StoredKeyOffset);
    std::copy_n(row.begin() + StoredKeyOffset, n, k.begin());
  }
  return k;
}

// When one of the pages next[1..] has room for a row, moves the latest row of each page
// before it on to the page after it, from the far end back to next[0], so that next[0]
// ends with room for one row (of the sizes moved). Records each receiving entry's new key.
// False, with nothing changed, when no page has room.
bool shiftAlong(const HandleDb& h, std::span<const uint32_t> next, uint32_t want, size_t keyLen,
                Placement& out) {
  size_t room = 0;
  for (size_t i = 1; i < next.size() && room == 0; i++) {
    auto [n, err] = DataPage::Open(h, next[i]);
    if (err) {
      out.err = err;
      return true;
    }
    if (!n->IsFull(want)) room = i;
  }
  if (room == 0) return false;
  for (size_t i = room; i-- > 0;) {
    auto [p, err] = DataPage::Load(h, next[i]);
    if ((out.err = err)) return true;
    std::vector<Bytes> live;
    p->ForEachRow([&](ByteView r) {
      live.emplace_back(r.begin(), r.end());
      return true;
    });
    if (live.empty()) continue;
    auto top = std::max_element(live.begin(), live.end(),
                                [](const Bytes& a, const Bytes& b) { return rowTime(a) < rowTime(b); });
    Bytes moved = std::move(*top);
    live.erase(top);
    auto [n, nerr] = DataPage::Open(h, next[i + 1]);
    if ((out.err = nerr)) return true;
    if (n->IsFull(static_cast<uint32_t>(moved.size()))) return true;  // sizes differ: stop here
    if ((out.err = n->AppendRow(moved))) return true;
    out.nextKeys.push_back({static_cast<uint32_t>(i + 1), keyOfRow(moved, keyLen)});
    if ((out.err = p->Clear())) return true;
    for (const Bytes& r : live)
      if ((out.err = p->AppendRow(r))) return true;
    if ((out.err = p->Save())) return true;
  }
  return true;
}

// Where rows in timestamp order are cut into pages (data_page.h), for the split's middle
// cut the most rows holding at most half the bytes.
std::vector<size_t> splitCuts(std::span<const ByteView> rows) {
  std::vector<uint32_t> lens;
  lens.reserve(rows.size());
  for (ByteView r : rows) lens.push_back(static_cast<uint32_t>(r.size()));
  return datapage::SplitCuts(lens, datapage::SplitMiddle::LowerAtMostHalf);
}

}  // namespace

Placement placeRow(const HandleDb& h, uint32_t pageID, uint64_t ts, ByteView entryKey, ByteView storeRow,
                   Neighbours nb) {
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
    out.newPages.push_back({q->PageID(), Bytes(entryKey.begin(), entryKey.end())});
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
    if (ts >= maxTs) {
      if (!nb.next.empty()) {
        auto [n, nerr] = DataPage::Open(h, nb.next[0]);
        if (nerr) {
          out.err = nerr;
          return out;
        }
        if (!n->IsFull(static_cast<uint32_t>(storeRow.size()))) {
          out.err = n->AppendRow(storeRow);
          out.nextKeys.push_back({0, Bytes(entryKey.begin(), entryKey.end())});
          return out;
        }
      }
      return openPage();
    }
  }
  // A late row on a full page: its live rows and the new one are sorted and split, which
  // takes other page calls, so the work is done on a copy of the page; the rows are seen
  // in a second copy, which stays as it is.
  auto [p, err] = DataPage::Load(h, pageID);
  if (err) {
    out.err = err;
    return out;
  }
  auto [src, serr] = DataPage::Load(h, pageID);
  if (serr) {
    out.err = serr;
    return out;
  }
  // In timestamp order, the new row after live rows of its own timestamp, so equal
  // timestamps keep arrival order.
  std::vector<ByteView> rows;
  src->ForEachRow([&](ByteView r) {
    rows.push_back(r);
    return true;
  });
  std::stable_sort(rows.begin(), rows.end(), [](ByteView a, ByteView b) { return rowTime(a) < rowTime(b); });
  auto at = std::upper_bound(rows.begin(), rows.end(), ts, [](uint64_t t, ByteView r) { return t < rowTime(r); });
  rows.insert(at, storeRow);
  uint64_t total = 0;
  for (const auto& r : rows) total += 4 + r.size();
  // Each part fits its page (checked before), so the appends only fail as writes do.
  auto fill = [&](DataPage& d, size_t from, size_t to) -> Error {
    for (size_t i = from; i < to; i++) {
      if (Error err = d.AppendRow(rows[i])) return err;
    }
    return d.Save();
  };
  // The slot bytes a neighbour can still take (0 on a read error, which is kept).
  auto roomOf = [&](uint32_t id) -> uint64_t {
    auto [n, nerr] = DataPage::Open(h, id);
    if (nerr) {
      out.err = nerr;
      return 0;
    }
    return datapage::PageSize - 1 - n->DataEnd();
  };
  // A neighbour that takes rows takes up to an eighth of them while it has room, so that
  // the next rows arriving here find room without another move (more would leave this
  // page, which may get few rows again, emptier).
  if (!fits(total) && !nb.next.empty()) {
    size_t k = rows.size();
    uint64_t keep = total;
    while (k > 1 && !fits(keep)) keep -= 4 + rows[--k].size();
    const uint64_t room = roomOf(nb.next[0]);
    if (out.err) return out;
    if (fits(keep) && total - keep <= room) {
      while (k > 1 && total - keep + 4 + rows[k - 1].size() <= std::min(room, total / 8))
        keep -= 4 + rows[--k].size();
      auto [n, nerr] = DataPage::Open(h, nb.next[0]);
      if ((out.err = nerr) || (out.err = fill(*n, k, rows.size()))) return out;
      out.nextKeys.push_back({0, keyOfRow(rows[k], entryKey.size())});
      if ((out.err = p->Clear())) return out;
      out.err = fill(*p, 0, k);
      return out;
    }
  }
  if (!fits(total) && nb.prev != 0) {
    size_t j = 0;
    uint64_t keep = total;
    while (j + 1 < rows.size() && !fits(keep)) keep -= 4 + rows[j++].size();
    const uint64_t room = roomOf(nb.prev);
    if (out.err) return out;
    if (fits(keep) && total - keep <= room) {
      while (j + 1 < rows.size() && total - keep + 4 + rows[j].size() <= std::min(room, total / 8))
        keep -= 4 + rows[j++].size();
      auto [n, nerr] = DataPage::Open(h, nb.prev);
      if ((out.err = nerr) || (out.err = fill(*n, 0, j))) return out;
      out.coverKeyChanged = true;
      out.coverKey = keyOfRow(rows[j], entryKey.size());
      if ((out.err = p->Clear())) return out;
      out.err = fill(*p, j, rows.size());
      return out;
    }
  }
  if (!fits(total) && nb.next.size() > 1) {
    if (shiftAlong(h, nb.next, static_cast<uint32_t>(rows.back().size()), entryKey.size(), out)) {
      if (out.err) return out;
      // The covering page passes its latest row on as well and takes the rest.
      uint64_t keep = total - 4 - rows.back().size();
      if (fits(keep)) {
        auto [n, nerr] = DataPage::Open(h, nb.next[0]);
        if ((out.err = nerr)) return out;
        if (!n->IsFull(static_cast<uint32_t>(rows.back().size()))) {
          if ((out.err = n->AppendRow(rows.back()))) return out;
          out.nextKeys.push_back({0, keyOfRow(rows.back(), entryKey.size())});
          if ((out.err = p->Clear())) return out;
          out.err = fill(*p, 0, rows.size() - 1);
          return out;
        }
      }
      // Rows of other sizes did not make room after all: the pages moved so far are in
      // order, and the covering page splits below.
    }
  }
  // Otherwise the rows are split: the lower part stays, each other part goes to a new data
  // page whose entry is the timestamp of its first row.
  std::vector<size_t> cuts;
  if (!fits(total)) cuts = splitCuts(rows);
  for (size_t i = 0; i < cuts.size(); i++) {
    auto q = DataPage::New(h);
    if ((out.err = fill(*q, cuts[i], i + 1 < cuts.size() ? cuts[i + 1] : rows.size()))) return out;
    out.newPages.push_back({q->PageID(), keyOfRow(rows[cuts[i]], entryKey.size())});
  }
  if ((out.err = p->Clear())) return out;
  out.err = fill(*p, 0, cuts.empty() ? rows.size() : cuts[0]);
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
