// Batches into a time index (TimeIndexHandler::InsertBatch): random batches of ascending
// runs, late rows, repeated timestamps, rows at page boundaries and rows of other sizes
// leave every page exactly as the same rows inserted one by one do, the chain keeps its
// rules, and the rows read back as the model has them, through a fresh handler too.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "common/byte_order.h"
#include "index/data_page.h"
#include "index/range_scan.h"
#include "index/time_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

struct Planned {
  uint64_t ts;
  size_t payload;
};

Bytes Key(uint64_t t) {
  Bytes b(8);
  util::StoreBE64(b, 0, t);
  return b;
}
Bytes Row(const Planned& s) {
  Bytes r(1 + 8 + s.payload, static_cast<uint8_t>(s.ts));
  r[0] = 1;
  util::StoreBE64(r, 1, s.ts);
  return r;
}

// Every row of the index, as (timestamp, id) pairs in scan order, through handle h.
std::vector<KeyID> ReadAll(const page::HandleDb& h, uint32_t entry) {
  std::vector<KeyID> out;
  RangeBounds all;
  RangeResult r = VisitTimeRange(h, entry, all, [&](KeyID k, ByteView) {
    out.push_back(k);
    return Error();
  });
  EXPECT_FALSE(r.err) << r.err.Message();
  std::sort(out.begin(), out.end());
  return out;
}

// One batch of the kinds a writer sends.
std::vector<Planned> MakeBatch(std::mt19937_64& rng, uint64_t& now) {
  std::vector<Planned> b;
  const size_t n = 1 + rng() % 700;
  const size_t payload = rng() % 8 == 0 ? 200 + rng() % 2000 : 42;  // now and then wide rows
  for (size_t i = 0; i < n; i++) {
    const unsigned pick = rng() % 20;
    uint64_t t;
    if (pick < 14) {
      now += rng() % 3;  // in time order, often equal
      t = now;
    } else if (pick < 17) {
      t = now - std::min<uint64_t>(now, rng() % 3000);  // late
    } else if (pick < 19) {
      t = now;  // the newest timestamp again
    } else {
      t = rng() % 50;  // older than nearly everything
    }
    b.push_back({t, rng() % 16 == 0 ? 1 + rng() % 3000 : payload});
  }
  return b;
}

TEST(TimeBatch, PagesEqualRowByRowAndRowsAgreeWithModel) {
  test::MemHandle batchMem, rowMem;
  TimeIndexHandler batchIdx, rowIdx;
  uint32_t batchEntry = 0, rowEntry = 0;
  std::vector<KeyID> model;
  std::mt19937_64 rng(17);
  uint64_t now = 100000, nextID = 1;
  for (int round = 0; round < 40; round++) {
    std::vector<Planned> batch = MakeBatch(rng, now);
    std::vector<Bytes> keys, rows;
    for (const Planned& s : batch) {
      keys.push_back(Key(s.ts));
      rows.push_back(Row(s));
    }
    std::vector<IndexHandler::BatchItem> items;
    for (size_t i = 0; i < batch.size(); i++) {
      items.push_back({keys[i], nextID + i, rows[i]});
      auto [e, err] = rowIdx.Insert(rowMem.Handle(), rowEntry, keys[i], nextID + i, rows[i]);
      ASSERT_FALSE(err) << err.Message();
      model.push_back({batch[i].ts, nextID + i});
    }
    nextID += batch.size();
    ASSERT_FALSE(batchIdx.InsertBatch(batchMem.Handle(), batchEntry, items));
    ASSERT_EQ(batchEntry, rowEntry);
    // The same page ids, each with the same image.
    ASSERT_EQ(batchMem.nextID, rowMem.nextID) << "round " << round;
    for (uint32_t id = 2; id < rowMem.nextID; id++) {
      ASSERT_EQ(batchMem.Has(id), rowMem.Has(id)) << "page " << id;
      if (rowMem.Has(id)) {
        ASSERT_TRUE(batchMem.Page(id) == rowMem.Page(id)) << "page " << id << " round " << round;
      }
    }
    TimeChainReport rep = CheckTimeChain(batchMem.Handle(), batchEntry);
    ASSERT_FALSE(rep.err) << rep.err.Message();
    ASSERT_EQ(rep.rows, model.size());
  }
  std::sort(model.begin(), model.end());
  EXPECT_EQ(ReadAll(batchMem.Handle(), batchEntry), model);
  // A fresh handler (a reopened database) finds every row by its timestamp and id.
  TimeIndexHandler fresh;
  for (size_t i = 0; i < model.size(); i += 97) {
    auto [row, err] = fresh.Find(batchMem.Handle(), batchEntry, Key(model[i].key), model[i].id);
    ASSERT_FALSE(err) << model[i].key;
  }
}

// Rows the covering page cannot take as they come go through the single-row insert:
// a batch into an empty index, a batch whose rows all precede every entry, a full page
// followed by a row at its newest timestamp, a row too large for any page (refused as a
// single insert refuses it).
TEST(TimeBatch, EdgeCasesGoThroughTheSingleRowPath) {
  test::MemHandle mem;
  TimeIndexHandler idx;
  uint32_t entry = 0;
  std::vector<Bytes> keys, rows;
  std::vector<IndexHandler::BatchItem> items;
  auto add = [&](uint64_t t, size_t payload) {
    keys.push_back(Key(t));
    rows.push_back(Row({t, payload}));
  };
  for (uint64_t t = 1000; t < 1000 + 700; t++) add(t, 42);  // into an empty index, past one page
  for (uint64_t t = 10; t < 20; t++) add(t, 42);            // older than every entry
  for (int i = 0; i < 400; i++) add(1699, 42);              // a run of the newest timestamp
  for (size_t i = 0; i < keys.size(); i++) items.push_back({keys[i], i + 1, rows[i]});
  ASSERT_FALSE(idx.InsertBatch(mem.Handle(), entry, items));
  TimeChainReport rep = CheckTimeChain(mem.Handle(), entry);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.rows, keys.size());
  EXPECT_GE(rep.dataPages, 4u);

  Bytes huge = Row({5000, datapage::MaxStoredRow});
  Bytes k = Key(5000);
  const IndexHandler::BatchItem tooLarge[] = {{k, 9000, huge}};
  EXPECT_EQ(idx.InsertBatch(mem.Handle(), entry, tooLarge), datapage::errRowTooLarge);
}

}  // namespace
}  // namespace vorn::index
