// Random inserts, searches, deletes and updates through the public Table API on a table
// with a time, a primary and three secondary indexes (kinds 3, 4, 5), checked after every
// step against an in-memory model, and again after each reopen. Keys come from small
// domains, so secondary keys repeat and duplicate primary keys are refused.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "index/primary_handler.h"
#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

struct Layout {
  const char* label;
  std::vector<IndexDef> defs;
  uint64_t seed;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }

// The first holding index resolves secondary hits: once the time index, once the primary.
const Layout kLayouts[] = {
    {"TimeFirst", {kTime, kPrimary, kStr, kCompose, kBTree}, 1},
    {"PrimaryFirst", {kStr, kPrimary, kBTree, kTime, kCompose}, 2},
};

class RowProperty : public TableDB, public ::testing::WithParamInterface<Layout> {
 protected:
  std::mt19937_64 rng{GetParam().seed};
  std::map<uint64_t, Row> model;  // by timestamp, which the primary index keeps unique

  uint64_t Pick(uint64_t n) { return rng() % n; }
  Row RandomRow() {
    return {1000 * (1 + Pick(60)), "N" + std::to_string(Pick(6)), static_cast<int16_t>(Pick(5) - 2),
            static_cast<int32_t>(Pick(5)) * 1'000'000};
  }
  const IndexDef& RandomIndex() { return GetParam().defs[Pick(GetParam().defs.size())]; }
  // A key for d: usually one a live row has, sometimes any.
  Bytes RandomKey(const IndexDef& d) {
    if (!model.empty() && Pick(4) != 0) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(Pick(model.size())));
      return KeyOf(d, it->second);
    }
    return KeyOf(d, RandomRow());
  }
  // The model rows that d holds under key.
  std::vector<Row> Matches(const IndexDef& d, const Bytes& key) {
    std::vector<Row> out;
    for (const auto& [ts, r] : model)
      if (KeyOf(d, r) == key) out.push_back(r);
    return out;
  }
  bool Contains(const std::vector<Row>& rows, const Row& r) {
    return std::find(rows.begin(), rows.end(), r) != rows.end();
  }

  // Every index finds, under every key of the key domain, a row of the model with that
  // key, or nothing when the model has none.
  void CheckAll(const std::string& where) {
    ASSERT_EQ(T()->TotalRows(), model.size()) << where;
    for (const IndexDef& d : GetParam().defs) {
      std::set<Bytes> keys;
      for (const auto& [ts, r] : model) keys.insert(KeyOf(d, r));
      for (int i = 0; i < 4; i++) keys.insert(KeyOf(d, RandomRow()));
      for (const Bytes& key : keys) {
        std::vector<Row> want = Matches(d, key);
        auto [got, err] = Find(d, key);
        if (want.empty()) {
          ASSERT_EQ(err, ErrFieldNotFound) << where << ": " << d.name << " finds " << got;
        } else {
          ASSERT_FALSE(err) << where << ": " << d.name << " lost " << want[0];
          ASSERT_TRUE(Contains(want, got)) << where << ": " << d.name << " finds " << got;
        }
      }
    }
  }

  void Step(int step) {
    const std::string where = "step " + std::to_string(step);
    const int op = static_cast<int>(Pick(10));
    if (op < 4) {  // insert
      const Row r = RandomRow();
      auto [id, err] = T()->InsertRow(Values(r));
      if (model.count(r.ts)) {
        ASSERT_EQ(err, ErrKeyExists) << where;
        ASSERT_EQ(id, 0u);
      } else {
        ASSERT_FALSE(err) << where << ": " << err.Message();
        ASSERT_GT(id, lastID_) << where << ": id handed out again";
        lastID_ = id;
        model[r.ts] = r;
      }
    } else if (op < 6) {  // search
      const IndexDef& d = RandomIndex();
      const Bytes key = RandomKey(d);
      auto [got, err] = Find(d, key);
      std::vector<Row> want = Matches(d, key);
      ASSERT_EQ(!err, !want.empty()) << where << " " << d.name;
      if (!err) {
        ASSERT_TRUE(Contains(want, got)) << where;
      }
    } else if (op < 8) {  // delete: acts on the row the index finds under the key
      const IndexDef& d = RandomIndex();
      const Bytes key = RandomKey(d);
      auto [target, ferr] = Find(d, key);
      Error err = T()->DeleteRow(d.name, key);
      if (ferr) {
        ASSERT_TRUE(err) << where << ": deleted a row no search finds";
      } else {
        ASSERT_FALSE(err) << where << ": " << err.Message();
        ASSERT_EQ(model.erase(target.ts), 1u) << where;
      }
    } else {  // update: the whole row, keys included, may change
      const IndexDef& d = RandomIndex();
      const Bytes key = RandomKey(d);
      auto [target, ferr] = Find(d, key);
      Row next = RandomRow();
      if (Pick(2) == 0) next.ts = target.ts;  // often keep the primary key
      Error err = T()->UpdateRow(d.name, key, Values(next));
      if (ferr) {
        ASSERT_EQ(err, ErrFieldNotFound) << where;
      } else if (next.ts != target.ts && model.count(next.ts)) {
        ASSERT_EQ(err, ErrKeyExists) << where;
      } else {
        ASSERT_FALSE(err) << where << ": " << err.Message();
        model.erase(target.ts);
        model[next.ts] = next;
      }
    }
    CheckAll(where);
  }

  uint64_t lastID_ = 0;
};

TEST_P(RowProperty, AgreesWithAModelAfterEveryStepAndReopen) {
  ASSERT_NE(MakeTable(GetParam().defs), nullptr);
  const int steps = std::max(100, static_cast<int>(600 * Scale(0.2)));
  for (int step = 1; step <= steps; step++) {
    Step(step);
    if (HasFatalFailure()) return;
    if (step % 150 == 0) {
      Reopen();
      CheckAll("reopened at step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
  Reopen();
  CheckAll("reopened at the end");
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowProperty, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::test
