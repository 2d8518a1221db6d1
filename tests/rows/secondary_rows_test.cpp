// Secondary indexes of kinds 3, 4 and 5 through the public Table API, on a time-indexed
// table: thousands of rows share a handful of keys, so runs of equal keys span many
// B+tree leaves and composite entries span several chain pages. Searches, updates and
// deletes go through each kind in turn and are checked against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

const std::vector<IndexDef> kDefs = {kTime, kStr, kCompose, kBTree};
const std::vector<IndexDef> kSecondaries = {kStr, kCompose, kBTree};

class SecondaryRows : public TableDB {
 protected:
  std::map<uint64_t, Row> model;  // by timestamp (unique here)

  static Row Make(uint64_t ts, uint64_t v) {
    return {ts, "S" + std::to_string(v % 3), static_cast<int16_t>(v % 3 - 1), static_cast<int32_t>(v % 3) * 7};
  }
  // Through each secondary, every key the model has finds one of its rows, and a few keys
  // it lacks find nothing; through the time index, every row is found exactly.
  void CheckAll(const std::string& where) {
    ASSERT_EQ(T()->TotalRows(), model.size()) << where;
    for (const IndexDef& d : kSecondaries) {
      std::map<Bytes, std::set<uint64_t>> byKey;
      for (const auto& [ts, r] : model) byKey[KeyOf(d, r)].insert(ts);
      for (uint64_t v = 0; v < 6; v++) {
        const Bytes key = KeyOf(d, Make(0, v));
        auto [got, err] = Find(d, key);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
          ASSERT_EQ(err, ErrFieldNotFound) << where << ": " << d.name << " finds " << got;
          continue;
        }
        ASSERT_FALSE(err) << where << ": " << d.name << " lost key " << v;
        ASSERT_TRUE(it->second.count(got.ts)) << where << ": " << d.name << " finds " << got;
        ASSERT_EQ(got, model[got.ts]) << where;
      }
    }
    for (const auto& [ts, r] : model) {
      auto [got, err] = Find(kTime, Key64(ts));
      ASSERT_FALSE(err) << where << ": time index lost " << r;
      ASSERT_EQ(got, r) << where;
    }
  }
};

TEST_F(SecondaryRows, SearchUpdateAndDeleteThroughEachKind) {
  ASSERT_NE(MakeTable(kDefs), nullptr);
  const uint64_t rows = std::max<uint64_t>(300, static_cast<uint64_t>(4000 * Scale(0.2)));
  for (uint64_t i = 1; i <= rows; i++) {
    Row r = Make(i * 10, i);
    Insert(r);
    model[r.ts] = r;
  }
  CheckAll("after inserts");

  // Updates through each kind: the row moves to other keys in every index (v + 1 keeps
  // the three fields in step), and to a later timestamp.
  std::mt19937_64 rng(7);
  uint64_t nextTs = rows * 10 + 5;
  for (uint64_t j = 0; j < rows / 4; j++) {
    const IndexDef& d = kSecondaries[j % 3];
    const uint64_t v = rng() % 3;
    const Bytes key = KeyOf(d, Make(0, v));
    auto [target, ferr] = Find(d, key);
    ASSERT_FALSE(ferr) << d.name << " " << v;
    const Row next = Make(nextTs, v + 1 + j % 2);
    nextTs += 10;
    ASSERT_FALSE(T()->UpdateRow(d.name, key, Values(next))) << d.name;
    model.erase(target.ts);
    model[next.ts] = next;
    ASSERT_EQ(Find(kTime, Key64(target.ts)).second, ErrFieldNotFound);
  }
  CheckAll("after updates");
  Reopen();
  CheckAll("reopened");

  // Delete every row through the secondaries in turn, each time by a key some row has.
  for (uint64_t j = 0; !model.empty(); j++) {
    const IndexDef& d = kSecondaries[j % 3];
    const Row& any = std::next(model.begin(), static_cast<long>(rng() % model.size()))->second;
    const Bytes key = KeyOf(d, any);
    auto [target, ferr] = Find(d, key);
    ASSERT_FALSE(ferr) << d.name << " lost " << any;
    ASSERT_FALSE(T()->DeleteRow(d.name, key)) << d.name;
    ASSERT_EQ(model.erase(target.ts), 1u);
    if (j % 500 == 0) CheckAll("deleting, step " + std::to_string(j));
    if (j == rows / 2) {
      Reopen();
      CheckAll("reopened while deleting");
    }
  }
  CheckAll("all deleted");
  Reopen();
  CheckAll("reopened empty");
}

}  // namespace
}  // namespace vorn::test
