// A table whose rows the primary index holds, driven through the public API against an
// in-memory model with enough rows that data pages fill and split: keys at both ends of
// the key space, primary keys changed by updates (rows move between pages), deletes
// through every index, and a primary index added to a table whose rows a time index
// already holds. After every step the rows touched are where the model says; every few
// hundred steps, and after a reopen at the end, every row is, and the file checks clean.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/rows/holding_fixture.h"

namespace vorn::test {
namespace {

struct Layout {
  const char* label;
  std::vector<IndexDef> before;  // defined on the empty table
  std::vector<IndexDef> after;   // defined once the first rows are in
  uint64_t seed;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }

const Layout kLayouts[] = {
    {"PrimaryHolds", {kPrimary, kStr, kBTree, kCompose}, {}, 11},
    {"PrimaryAfterTime", {kTime, kStr}, {kPrimary, kBTree, kCompose}, 12},
    {"PrimaryFirstTimeLater", {kPrimary, kBTree}, {kTime, kStr, kCompose}, 13},
};

class PrimaryRows : public HoldingTableDB, public ::testing::WithParamInterface<Layout> {
 protected:
  std::mt19937_64 rng{GetParam().seed};
  std::map<uint64_t, Row> model;  // by primary key

  std::vector<IndexDef> Defs() {
    std::vector<IndexDef> d = GetParam().before;
    if (allDefined) d.insert(d.end(), GetParam().after.begin(), GetParam().after.end());
    return d;
  }
  bool allDefined = false;
  uint64_t Pick(uint64_t n) { return rng() % n; }
  // Keys crowd both ends of the key space (0 and UINT64_MAX among them).
  uint64_t RandomTS() {
    const uint64_t k = Pick(6000);
    return Pick(2) ? k : UINT64_MAX - k;
  }
  Row RandomRow(uint64_t ts) {
    return {ts, "N" + std::to_string(Pick(40)), static_cast<int16_t>(Pick(7) - 3),
            static_cast<int32_t>(Pick(30)) * 1'000};
  }
  uint64_t AnyLiveTS() {
    auto it = model.lower_bound(RandomTS());
    if (it == model.end()) it = model.begin();
    return it->first;
  }
  bool HasRow(const IndexDef& d, const Bytes& key, const Row& r) {
    for (const auto& [ts, m] : model)
      if (KeyOf(d, m) == key && m == r) return true;
    return false;
  }
  bool AnyRow(const IndexDef& d, const Bytes& key) {
    for (const auto& [ts, m] : model)
      if (KeyOf(d, m) == key) return true;
    return false;
  }
  // Every index finds a row of the model under the key r gives it, r itself through the
  // indexes keyed by the timestamp.
  void ExpectFinds(const Row& r, const std::string& where) {
    for (const IndexDef& d : Defs()) {
      auto [got, err] = Find(d, KeyOf(d, r));
      ASSERT_FALSE(err) << where << ": " << d.name << " lost " << r << ": " << err.Message();
      if (d.field == 0) {
        ASSERT_EQ(got, r) << where << ": " << d.name;
      } else {
        ASSERT_TRUE(HasRow(d, KeyOf(d, r), got)) << where << ": " << d.name << " finds " << got;
      }
    }
  }
  void ExpectGone(uint64_t ts, const std::string& where) {
    for (const IndexDef& d : Defs()) {
      if (d.field != 0) continue;
      auto [got, err] = Find(d, Key64(ts));
      ASSERT_EQ(err, ErrFieldNotFound) << where << ": " << d.name << " still finds " << got;
    }
  }
  // The primary index returns the model's rows, in key order, and nothing else.
  void ExpectAll(const std::string& where) {
    ASSERT_EQ(T()->TotalRows(), model.size()) << where;
    auto it = model.begin();
    size_t n = 0;
    RowScan scan = T()->Scan(kPrimary.name);
    for (const RowView& v : scan) {
      ASSERT_NE(it, model.end()) << where << ": scan returns more rows than the table has";
      Row got = FromValues(v.Fields());
      ASSERT_EQ(got, it->second) << where << ": scan row " << n;
      ++it;
      n++;
    }
    ASSERT_FALSE(scan.Err()) << where << ": " << scan.Err().Message();
    ASSERT_EQ(n, model.size()) << where;
    auto back = model.rbegin();
    for (const RowView& v : T()->Scan(kPrimary.name).Descending()) {
      ASSERT_NE(back, model.rend()) << where << ": descending scan returns more rows than the table has";
      ASSERT_EQ(FromValues(v.Fields()), back->second) << where << ": descending";
      ++back;
    }
    ASSERT_EQ(back, model.rend()) << where << ": descending scan ends early";
    size_t k = 0;
    for (const auto& [ts, r] : model) {
      if (k++ % 7 == 0) ExpectFinds(r, where);
      if (HasFatalFailure()) return;
    }
    ExpectClean();
  }

  void Insert(const Row& r, const std::string& where) {
    auto [id, err] = T()->InsertRow(Values(r));
    if (model.count(r.ts)) {
      ASSERT_EQ(err, ErrKeyExists) << where;
      return;
    }
    ASSERT_FALSE(err) << where << ": insert " << r << ": " << err.Message();
    model[r.ts] = r;
    ExpectFinds(r, where);
  }

  void Step(int step) {
    const std::string where = "step " + std::to_string(step);
    const int op = static_cast<int>(Pick(10));
    if (op < 4 || model.empty()) return Insert(RandomRow(RandomTS()), where);
    const uint64_t ts = AnyLiveTS();
    const Row target = model[ts];
    const std::vector<IndexDef> defs = Defs();
    const IndexDef& d = defs[Pick(defs.size())];
    if (op < 7) {
      // Through a secondary index the row deleted is the one it finds under the key.
      Row victim = target;
      if (d.field != 0) {
        auto [got, ferr] = Find(d, KeyOf(d, target));
        ASSERT_FALSE(ferr) << where << ": " << ferr.Message();
        victim = got;
      }
      Error err = T()->DeleteRow(d.name, KeyOf(d, target));
      ASSERT_FALSE(err) << where << ": delete " << victim << " via " << d.name << ": " << err.Message();
      ASSERT_EQ(model.erase(victim.ts), 1u) << where;
      ExpectGone(victim.ts, where);
      return;
    }
    // An update by the primary key; half of them move the row to another key.
    Row next = RandomRow(Pick(2) ? ts : RandomTS());
    Error err = T()->UpdateRow(kPrimary.name, Key64(ts), Values(next));
    if (next.ts != ts && model.count(next.ts)) {
      ASSERT_EQ(err, ErrKeyExists) << where;
      ExpectFinds(target, where);
      return;
    }
    ASSERT_FALSE(err) << where << ": update " << target << " to " << next << ": " << err.Message();
    model.erase(ts);
    model[next.ts] = next;
    if (next.ts != ts) ExpectGone(ts, where);
    ExpectFinds(next, where);
  }
};

TEST_P(PrimaryRows, AgreesWithAModel) {
  ASSERT_NE(MakeTable(GetParam().before), nullptr);
  // Enough rows for several data pages, in descending key order at first.
  std::vector<uint64_t> keys;
  for (uint64_t k = 0; k < 1000; k++) keys.push_back(k % 2 ? k : UINT64_MAX - k);
  std::sort(keys.rbegin(), keys.rend());
  for (uint64_t k : keys) {
    Insert(RandomRow(k), "load");
    if (HasFatalFailure()) return;
  }
  for (const IndexDef& d : GetParam().after) {
    ASSERT_FALSE(T()->CreateIndex(d.name, d.kind, {d.field})) << d.name;
  }
  allDefined = true;
  ExpectAll("loaded");
  if (HasFatalFailure()) return;
  for (int step = 1; step <= 1500; step++) {
    Step(step);
    if (HasFatalFailure()) return;
    if (step % 750 == 0) {
      ExpectAll("step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
  Reopen();
  ExpectAll("reopened");
  if (HasFatalFailure()) return;
  // Drained through the primary index, then filled again at both ends.
  while (!model.empty()) {
    const uint64_t ts = model.begin()->first;
    ASSERT_FALSE(T()->DeleteRow(kPrimary.name, Key64(ts))) << ts;
    model.erase(ts);
  }
  ExpectAll("drained");
  if (HasFatalFailure()) return;
  for (uint64_t k : {UINT64_MAX, uint64_t{0}, UINT64_MAX - 1, uint64_t{1}}) Insert(RandomRow(k), "refilled");
  Reopen();
  ExpectAll("refilled and reopened");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrimaryRows, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::test
