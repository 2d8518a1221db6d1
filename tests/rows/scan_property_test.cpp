// Scans of every index kind against a model (the rows by id, sorted per index on demand):
// random bounds, limits and directions, before and after reopening, and with inserts and
// deletes between the steps of a scan. Rows arrive in no time order (most are late; in one
// layout in time order, a few late), and
// equal ages run to more than 16 rows, so secondary batches of both tree forms resolve
// rows that arrived out of order, many to a batch.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

struct Layout {
  const char* label;
  std::vector<IndexDef> defs;
  bool uniqueTs;  // a primary index refuses repeated timestamps
  uint64_t seed;
  bool oldFormAge = false;  // the age tree keyed (age, id), as files of earlier versions hold
  bool inOrder = false;     // rows arrive in time order, two to a timestamp, 1 in 40 late
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }

const Layout kLayouts[] = {
    {"TimeHolds", {kTime, kStr, kBTree, kCompose}, false, 11},
    {"PrimaryHolds", {kPrimary, kStr, kTime, kBTree, kCompose}, true, 12},
    {"TimeHoldsOldFormAge", {kTime, kBTree, kCompose}, false, 13, true},
    // Pages in time order, which scans, first and last rows and secondary batches read by
    // the pages' own search, beside the few a late row put out of order.
    {"TimeHoldsInOrder", {kTime, kStr, kBTree, kCompose}, false, 14, false, true},
};

// One scan request and the model's answer to it.
struct Query {
  const IndexDef* d = nullptr;  // nullptr: the whole table
  std::optional<Bytes> from, to, eq, prefix;
  bool desc = false;
  uint64_t limit = 0;
};

// The order key of a row in an index: big-endian bytes, compared bytewise (the composite
// key part is the field zero-padded to 8 bytes).
Bytes OrderKey(const IndexDef& d, const Row& r) {
  Bytes k = KeyOf(d, r);
  if (d.kind == IndexTypeCompose && k.size() < 8) k.resize(8, 0);
  return k;
}

class ScanProperty : public TableDB, public ::testing::WithParamInterface<Layout> {
 protected:
  std::mt19937_64 rng{GetParam().seed};
  std::map<uint64_t, Row> model;  // by id
  std::set<uint64_t> usedTs;
  uint64_t added_ = 0;  // rows added in time order

  uint64_t Pick(uint64_t n) { return rng() % n; }
  Row RandomRow() {
    uint64_t ts = 1000 + 10 * Pick(400);
    if (GetParam().uniqueTs) {
      while (usedTs.count(ts)) ts = 1000 + Pick(1'000'000);
    }
    return {ts, "N" + std::to_string(Pick(40)), static_cast<int16_t>(Pick(60) - 20),
            (static_cast<int32_t>(Pick(50)) - 10) * 65536 + static_cast<int32_t>(Pick(3))};  // some negative
  }
  void Add() {
    Row r = RandomRow();
    if (GetParam().inOrder && Pick(40) != 0) r.ts = 1000 + 10 * (added_++ / 2);
    uint64_t id = Insert(r);
    ASSERT_NE(id, 0u);
    model[id] = r;
    usedTs.insert(r.ts);
  }
  // Deletes a random row through its holding index (by its timestamp: with repeated
  // timestamps the index chooses which row; the model follows by reading which went).
  void Remove() {
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, static_cast<long>(Pick(model.size())));
    const IndexDef& h = GetParam().defs[0].kind == IndexTypeTime ? kTime : kPrimary;
    ASSERT_FALSE(T()->DeleteRow(h.name, Key(it->second.ts)));
    // Which row of that timestamp went: the one no scan returns any more.
    std::set<uint64_t> live;
    for (const RowView& v : T()->Scan(h.name).Equal(it->second.ts)) live.insert(v.ID());
    for (auto m = model.begin(); m != model.end();) {
      if (m->second.ts == it->second.ts && !live.count(m->first)) {
        usedTs.erase(m->second.ts);
        m = model.erase(m);
        break;
      }
      ++m;
    }
  }

  Table* Make() {
    Table* t = MakeTable(GetParam().defs);
    if (t != nullptr && GetParam().oldFormAge) {
      auto& impl = internal::TableImpl::Of(*t);
      core::IndexMeta* m = impl.state.indexMeta.findIndexMetaByName(kBTree.name);
      EXPECT_TRUE(m != nullptr && m->EntryPage == 0);
      if (m == nullptr) return nullptr;
      m->Flag = static_cast<uint8_t>(m->Flag & ~core::IndexFlagHoldingKey);
      EXPECT_FALSE(impl.state.indexMeta.saveMeta(*m));
    }
    return t;
  }

  const IndexDef& Holding() const { return GetParam().defs[0].kind == IndexTypeTime ? kTime : kPrimary; }


  // A random key of d: one a row has, or a random one.
  Bytes RandomKey(const IndexDef& d) {
    if (!model.empty() && Pick(3) != 0) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(Pick(model.size())));
      return KeyOf(d, it->second);
    }
    return KeyOf(d, RandomRow());
  }

  Query RandomQuery() {
    Query q;
    const auto& defs = GetParam().defs;
    size_t pick = Pick(defs.size() + 1);
    if (pick < defs.size()) q.d = &defs[pick];
    q.desc = Pick(2) == 1;
    if (Pick(3) == 0) q.limit = 1 + Pick(60);
    if (q.d == nullptr) return q;
    if (q.d->kind == IndexTypeCompose) {
      Bytes k = RandomKey(*q.d);
      q.prefix = Bytes(k.begin(), k.begin() + static_cast<long>(Pick(4)));
      return q;
    }
    switch (Pick(4)) {
      case 0: q.eq = RandomKey(*q.d); break;
      case 1: q.from = RandomKey(*q.d); break;
      case 2: q.to = RandomKey(*q.d); break;
      default: {
        Bytes a = RandomKey(*q.d), b = RandomKey(*q.d);
        if (b < a) std::swap(a, b);
        q.from = a;
        q.to = b;
      }
    }
    return q;
  }

  // The model's rows for q, in scan order.
  std::vector<std::pair<uint64_t, Row>> Expected(const Query& q) {
    const IndexDef& d = q.d ? *q.d : Holding();
    std::vector<std::tuple<Bytes, uint64_t, Row>> rows;
    for (const auto& [id, r] : model) {
      Bytes k = OrderKey(d, r);
      if (q.eq && KeyOf(d, r) != *q.eq) continue;
      if (q.from && KeyOf(d, r) < *q.from) continue;
      if (q.to && !(KeyOf(d, r) < *q.to)) continue;
      if (q.prefix && !std::equal(q.prefix->begin(), q.prefix->end(), k.begin())) continue;
      rows.emplace_back(k, id, r);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    if (q.desc) std::reverse(rows.begin(), rows.end());
    std::vector<std::pair<uint64_t, Row>> out;
    for (auto& [k, id, r] : rows) {
      if (q.limit != 0 && out.size() == q.limit) break;
      out.emplace_back(id, r);
    }
    return out;
  }

  RowScan Start(const Query& q) {
    RowScan s = q.d ? T()->Scan(q.d->name) : T()->ScanAll();
    if (q.from) s.From(Key::Raw(*q.from));
    if (q.to) s.To(Key::Raw(*q.to));
    if (q.eq) s.Equal(Key::Raw(*q.eq));
    if (q.prefix) s.Prefix(Key::Raw(*q.prefix));
    s.Descending(q.desc).Limit(q.limit);
    return s;
  }

  static std::string Describe(const Query& q) {
    std::string s = q.d ? q.d->name : "all";
    s += q.desc ? " desc" : " asc";
    s += " limit " + std::to_string(q.limit);
    if (q.eq) s += " eq";
    if (q.from) s += " from";
    if (q.to) s += " to";
    if (q.prefix) s += " prefix" + std::to_string(q.prefix->size());
    return s;
  }

  void CheckQuiet(const Query& q) {
    auto want = Expected(q);
    std::vector<std::pair<uint64_t, Row>> got;
    RowScan s = Start(q);
    for (const RowView& v : s) got.emplace_back(v.ID(), FromValues(v.Fields()));
    ASSERT_FALSE(s.Err()) << Describe(q) << ": " << s.Err().Message();
    ASSERT_EQ(got, want) << Describe(q);
  }

  void CheckMany(int n) {
    for (int i = 0; i < n; i++) {
      Query q = RandomQuery();
      CheckQuiet(q);
      if (HasFatalFailure()) return;
    }
  }
};

TEST_P(ScanProperty, AgreesWithModelBeforeAndAfterReopen) {
  ASSERT_NE(Make(), nullptr);
  for (int i = 0; i < 1500; i++) ASSERT_NO_FATAL_FAILURE(Add());
  for (int i = 0; i < 150; i++) ASSERT_NO_FATAL_FAILURE(Remove());
  ASSERT_NO_FATAL_FAILURE(CheckMany(80));
  Reopen();
  ASSERT_NO_FATAL_FAILURE(CheckMany(80));
}

// Inserts and deletes between the steps of a scan: no row twice, the scan's order kept,
// every row that lived throughout returned (up to the last one returned when a limit
// ended the scan), and nothing the table never held.
TEST_P(ScanProperty, WritesBetweenStepsNeitherRepeatNorSkip) {
  ASSERT_NE(Make(), nullptr);
  for (int i = 0; i < 1200; i++) ASSERT_NO_FATAL_FAILURE(Add());
  std::map<uint64_t, Row> ever = model;
  for (int round = 0; round < 30; round++) {
    Query q = RandomQuery();
    const IndexDef& d = q.d ? *q.d : Holding();
    std::map<uint64_t, Row> before = model;
    std::set<uint64_t> deleted;
    std::vector<std::pair<Bytes, uint64_t>> seen;
    RowScan s = Start(q);
    for (const RowView& v : s) {
      Row r = FromValues(v.Fields());
      ASSERT_TRUE(ever.count(v.ID())) << Describe(q) << ": unknown row " << v.ID();
      ASSERT_EQ(ever[v.ID()], r) << Describe(q);
      seen.emplace_back(OrderKey(d, r), v.ID());
      if (seen.size() >= 2) {
        auto a = seen[seen.size() - 2], b = seen.back();
        ASSERT_TRUE(q.desc ? b < a : a < b) << Describe(q) << ": out of order or repeated";
      }
      if (Pick(4) == 0) {
        for (int k = 0; k < 8; k++) {
          if (Pick(2) == 0) {
            ASSERT_NO_FATAL_FAILURE(Add());
            ever.insert(*model.rbegin());
          } else {
            size_t n = model.size();
            ASSERT_NO_FATAL_FAILURE(Remove());
            if (model.size() < n) {
              for (const auto& [id, r] : before)
                if (!model.count(id)) deleted.insert(id);
            }
          }
        }
      }
    }
    ASSERT_FALSE(s.Err()) << Describe(q) << ": " << s.Err().Message();
    // Rows that lived throughout and that the scan must have passed.
    std::set<uint64_t> got;
    for (auto& [k, id] : seen) got.insert(id);
    std::map<uint64_t, Row> saved = model;
    model.clear();
    for (const auto& [id, r] : before)
      if (!deleted.count(id) && saved.count(id)) model[id] = r;
    Query all = q;
    all.limit = 0;
    for (const auto& [id, r] : Expected(all)) {
      std::pair<Bytes, uint64_t> at{OrderKey(d, r), id};
      const bool passed = q.limit == 0 || seen.size() < q.limit ||
                          (q.desc ? !(at < seen.back()) : !(seen.back() < at));
      if (passed) {
        EXPECT_TRUE(got.count(id)) << Describe(q) << ": skipped row " << id;
      }
    }
    model = saved;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScanProperty, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::test
