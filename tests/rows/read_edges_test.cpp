// The read API at the edges of its keys and ranges, against a model of the rows: timestamps
// 0 and UINT64_MAX, runs of one timestamp over several data pages at both ends of the
// time line, DeleteRange bounds that cut those runs, buckets near UINT64_MAX, signed
// fields with negative values, and B+tree keys of 0x00 and 0xFF bytes; before and after a
// reopen.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class ReadEdges : public TableDB {
 protected:
  std::map<uint64_t, Row> model;  // by id

  void Add(const Row& r) {
    const uint64_t id = Insert(r);
    ASSERT_NE(id, 0u);
    model[id] = r;
  }

  // The model's (ts, id) pairs in [from, to) (either bound open), ascending.
  std::vector<std::pair<uint64_t, uint64_t>> Order(std::optional<uint64_t> from = {},
                                                   std::optional<uint64_t> to = {}) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [id, r] : model)
      if ((!from || r.ts >= *from) && (!to || r.ts < *to)) out.emplace_back(r.ts, id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Scans, counts, first and last rows and aggregates of the time index agree with the model.
  void CheckTime() {
    const auto all = Order();
    auto [first, ferr] = T()->First(kTime.name);
    auto [last, lerr] = T()->Last(kTime.name);
    ASSERT_FALSE(ferr) << ferr.Message();
    ASSERT_FALSE(lerr) << lerr.Message();
    ASSERT_EQ(first.has_value(), !all.empty());
    ASSERT_EQ(last.has_value(), !all.empty());
    if (!all.empty()) {
      EXPECT_EQ(first->ID, all.front().second);
      EXPECT_EQ(last->ID, all.back().second);
    }
    const std::optional<uint64_t> none;
    const std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> ranges = {
        {none, none}, {0, 1},    {0, 2},          {1, kMax},        {0, kMax}, {kMax, none}, {kMax - 1, none},
        {none, 1},    {kMax, kMax}, {kMax - 1, kMax}, {none, kMax}, {5000, 5001}, {2, 5000}};
    for (const auto& [from, to] : ranges) {
      const auto want = Order(from, to);
      const std::string what =
          "[" + (from ? std::to_string(*from) : "-") + ", " + (to ? std::to_string(*to) : "-") + ")";
      auto [n, cerr] = T()->Count(kTime.name, {from, to});
      ASSERT_FALSE(cerr) << what << ": " << cerr.Message();
      EXPECT_EQ(n, want.size()) << what;
      for (bool desc : {false, true}) {
        for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{300}}) {
          RowScan s = T()->Scan(kTime.name);
          if (from) s.From(*from);
          if (to) s.To(*to);
          s.Descending(desc).Limit(limit);
          std::vector<std::pair<uint64_t, uint64_t>> got;
          for (const RowView& v : s) got.emplace_back(v.Uint(0), v.ID());
          ASSERT_FALSE(s.Err()) << what << ": " << s.Err().Message();
          auto w = want;
          if (desc) std::reverse(w.begin(), w.end());
          if (limit != 0 && w.size() > limit) w.resize(limit);
          ASSERT_EQ(got, w) << what << (desc ? " desc" : " asc") << " limit " << limit;
        }
      }
      for (uint64_t width : {uint64_t{1}, uint64_t{3}, uint64_t{1} << 63, kMax}) {
        std::map<uint64_t, Bucket> buckets;
        const uint64_t base = from.value_or(0);
        for (const auto& [ts, id] : want) {
          const int64_t v = model[id].code;
          const uint64_t start = base + (ts - base) / width * width;
          auto [it, fresh] = buckets.try_emplace(start);
          Bucket& b = it->second;
          if (fresh) b = Bucket{start, 0, v, v, 0, 0, v, v};
          b.Count++;
          b.Min = std::min(b.Min, v);
          b.Max = std::max(b.Max, v);
          b.Sum = static_cast<int64_t>(static_cast<uint64_t>(b.Sum) + static_cast<uint64_t>(v));
          b.Last = v;
        }
        auto [got, aerr] = T()->Aggregate(kTime.name, {from, to}, width, "Code");
        ASSERT_FALSE(aerr) << what << ": " << aerr.Message();
        ASSERT_EQ(got.size(), buckets.size()) << what << " width " << width;
        size_t i = 0;
        for (const auto& [start, b] : buckets) {
          const Bucket& g = got[i++];
          EXPECT_EQ(std::tie(g.Start, g.Count, g.Min, g.Max, g.Sum, g.First, g.Last),
                    std::tie(b.Start, b.Count, b.Min, b.Max, b.Sum, b.First, b.Last))
              << what << " width " << width << " bucket " << start;
        }
      }
    }
    for (uint64_t ts : {uint64_t{0}, uint64_t{1}, kMax - 1, kMax, uint64_t{5000}}) {
      for (bool desc : {false, true}) {
        std::vector<uint64_t> got, want;
        for (const auto& [t, id] : all)
          if (t == ts) want.push_back(id);
        if (desc) std::reverse(want.begin(), want.end());
        RowScan s = T()->Scan(kTime.name).Equal(ts).Descending(desc);
        for (const RowView& v : s) got.push_back(v.ID());
        ASSERT_FALSE(s.Err()) << s.Err().Message();
        EXPECT_EQ(got, want) << "equal " << ts << (desc ? " desc" : " asc");
      }
    }
  }

  // DeleteRange removes exactly the model's rows in [from, to).
  void DeleteRange(uint64_t from, uint64_t to) {
    auto [n, err] = T()->DeleteRange(kTime.name, from, to);
    ASSERT_FALSE(err) << err.Message();
    uint64_t want = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (it->second.ts >= from && it->second.ts < to) {
        it = model.erase(it);
        want++;
      } else {
        ++it;
      }
    }
    EXPECT_EQ(n, want) << "DeleteRange(" << from << ", " << to << ")";
    EXPECT_EQ(T()->TotalRows(), model.size());
  }
};

// Runs of timestamp 0 and of UINT64_MAX, each over several data pages, around a few rows
// in between, arriving in time order or shuffled; then DeleteRange cuts at the edges.
class ReadEdgesArrival : public ReadEdges, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadEdgesArrival, TimeIndexAtBothEndsOfTheTimeLine) {
  const bool shuffled = GetParam();
  {
    ASSERT_NE(MakeTable({kTime}), nullptr);
    std::vector<Row> rows;
    std::mt19937_64 rng(7);
    auto code = [&] { return static_cast<int32_t>(rng()); };  // negatives and sums that wrap
    for (int i = 0; i < 700; i++) rows.push_back({0, "z", 0, code()});
    for (uint64_t ts : {uint64_t{1}, uint64_t{2}, uint64_t{5000}, uint64_t{5000}, kMax - 2, kMax - 1})
      rows.push_back({ts, "m", 0, code()});
    for (int i = 0; i < 700; i++) rows.push_back({kMax, "x", 0, code()});
    if (shuffled) std::shuffle(rows.begin(), rows.end(), rng);
    for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(Add(r));
    ASSERT_NO_FATAL_FAILURE(CheckTime());
    Reopen();
    ASSERT_NO_FATAL_FAILURE(CheckTime());

    ASSERT_NO_FATAL_FAILURE(DeleteRange(5000, 5000));
    ASSERT_NO_FATAL_FAILURE(DeleteRange(kMax - 1, kMax));  // leaves the run at kMax
    ASSERT_NO_FATAL_FAILURE(CheckTime());
    ASSERT_NO_FATAL_FAILURE(DeleteRange(0, 1));  // the whole run at 0
    ASSERT_NO_FATAL_FAILURE(CheckTime());
    Reopen();
    ASSERT_NO_FATAL_FAILURE(CheckTime());
    ASSERT_NO_FATAL_FAILURE(DeleteRange(0, kMax));  // everything below kMax
    ASSERT_NO_FATAL_FAILURE(CheckTime());
    Reopen();
    ASSERT_NO_FATAL_FAILURE(CheckTime());
  }
}

// Keys of every index at their edges: ages -32768, -1, 0, 32767 (a negative sorts after
// the non-negative ones), names of 0x00 and 0xFF bytes, codes of INT32_MIN and INT32_MAX,
// many rows to a key, rows late and repeated timestamps over several pages; DeleteRange
// calls that cut runs of one timestamp leave every index agreeing with the model.
TEST_F(ReadEdges, EveryIndexAtKeyEdgesAfterDeleteRange) {
  const std::vector<IndexDef> defs = {kTime, kStr, kBTree, kCompose};
  ASSERT_NE(MakeTable(defs), nullptr);
  std::mt19937_64 rng(9);
  const int16_t ages[] = {-32768, -1, 0, 1, 32767};
  const std::string names[] = {"", std::string(32, '\xFF'), std::string(31, '\xFF'), "\xFF", "a"};
  const int32_t codes[] = {std::numeric_limits<int32_t>::min(), -1, 0, std::numeric_limits<int32_t>::max()};
  for (int i = 0; i < 1500; i++) {
    // Mostly in time order, 400 to a timestamp at 100 and 200, one row in ten late.
    uint64_t ts = i < 400 ? 100 : i < 800 ? 200 : 200 + static_cast<uint64_t>(i);
    if (rng() % 10 == 0) ts = rng() % 2000;
    Row r{ts, names[rng() % 5], ages[rng() % 5], codes[rng() % 4]};
    ASSERT_NO_FATAL_FAILURE(Add(r));
  }
  auto check = [&] {
    for (const IndexDef& d : defs) {
      if (d.kind == IndexTypeTime) continue;  // CheckTime reads it by timestamp
      std::set<Bytes> keys;
      for (const auto& [id, r] : model) keys.insert(KeyOf(d, r));
      keys.insert(Bytes(KeyOf(d, Row{}).size(), 0x00));
      keys.insert(Bytes(KeyOf(d, Row{}).size(), 0xFF));
      for (const Bytes& k : keys) {
        struct Q {
          bool eq, from, to, desc;
          uint64_t limit;
        };
        const Q queries[] = {{true, false, false, false, 0}, {true, false, false, true, 3},
                             {false, true, false, false, 5}, {false, true, false, true, 0},
                             {false, false, true, true, 2},  {false, false, true, false, 0}};
        for (const Q& q : queries) {
          if (d.kind == IndexTypeCompose && !q.eq) continue;
          std::vector<std::pair<Bytes, uint64_t>> want;
          for (const auto& [id, r] : model) {
            Bytes rk = KeyOf(d, r);
            if ((q.eq && rk != k) || (q.from && rk < k) || (q.to && !(rk < k))) continue;
            if (d.kind == IndexTypeTime) rk = Key64(r.ts);
            want.emplace_back(rk, id);
          }
          std::sort(want.begin(), want.end());
          if (q.desc) std::reverse(want.begin(), want.end());
          if (q.limit != 0 && want.size() > q.limit) want.resize(q.limit);
          RowScan s = T()->Scan(d.name);
          if (d.kind == IndexTypeCompose) {
            s.Prefix(Key::Raw(k));
          } else {
            if (q.eq) s.Equal(Key::Raw(k));
            if (q.from) s.From(Key::Raw(k));
            if (q.to) s.To(Key::Raw(k));
          }
          s.Descending(q.desc).Limit(q.limit);
          std::vector<std::pair<Bytes, uint64_t>> got;
          for (const RowView& v : s) got.emplace_back(KeyOf(d, FromValues(v.Fields())), v.ID());
          ASSERT_FALSE(s.Err()) << d.name << ": " << s.Err().Message();
          ASSERT_EQ(got, want) << d.name << " eq " << q.eq << " from " << q.from << " to " << q.to << " desc " << q.desc
                               << " limit " << q.limit;
        }
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(check());
  ASSERT_NO_FATAL_FAILURE(CheckTime());
  const std::pair<uint64_t, uint64_t> cuts[] = {{100, 101}, {150, 150}, {0, 50}, {201, 205}, {199, 201}, {1500, kMax}};
  for (const auto& [from, to] : cuts) {
    ASSERT_NO_FATAL_FAILURE(DeleteRange(from, to));
    ASSERT_NO_FATAL_FAILURE(check());
  }
  ASSERT_NO_FATAL_FAILURE(CheckTime());
  Reopen();
  ASSERT_NO_FATAL_FAILURE(check());
  ASSERT_NO_FATAL_FAILURE(CheckTime());
}

// The sum of a bucket wraps like int64_t, its mean does not: the mean of values whose sum
// overflows lies between their min and max, and is their mean as a wide sum gives it.
TEST_F(ReadEdges, MeanOfABucketWhoseSumWraps) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  // Timestamps about 2^62 (nanoseconds since 1970 are about 2^60.6): a few overflow a sum.
  const uint64_t base = uint64_t{1} << 62;
  struct Case {
    std::vector<uint64_t> offsets;  // the timestamps of one bucket, above base
  } cases[] = {{{0, 1, 2, 3, 4, 5}}, {{1000, 2000}}, {{7}}};
  uint64_t start = base;
  for (const Case& c : cases) {
    for (uint64_t off : c.offsets) ASSERT_NO_FATAL_FAILURE(Add({start + off, "t", 0, 0}));
    start += uint64_t{1} << 58;
  }
  auto [got, err] = T()->Aggregate(kTime.name, {base, std::nullopt}, uint64_t{1} << 58, "TS");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const Bucket& b = got[i];
    long double wide = 0;
    for (uint64_t off : cases[i].offsets) wide += static_cast<long double>(b.Start) + static_cast<long double>(off);
    const double want = static_cast<double>(wide / static_cast<long double>(cases[i].offsets.size()));
    EXPECT_GE(b.Mean, static_cast<double>(b.Min)) << "bucket " << i;
    EXPECT_LE(b.Mean, static_cast<double>(b.Max)) << "bucket " << i;
    EXPECT_DOUBLE_EQ(b.Mean, want) << "bucket " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Arrival, ReadEdgesArrival, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Shuffled" : "InOrder"; });

}  // namespace
}  // namespace vorn::test
