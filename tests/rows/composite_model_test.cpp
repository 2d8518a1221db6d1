// A composite index over a field of each type (1-byte, signed 2- and 4-byte with negative
// values, 8-byte, byte fields of 16..256 bytes, the 12-byte dynamic slot), in both forms,
// taking keys in ascending, descending and random order, against a model: inserts, deletes
// by key and by timestamp, updates that change the key, the holding key or nothing of the
// entry, DeleteRange, rolled-back transactions, a delete of every row and inserts again, and
// reopens. After each stretch lookups, scans of the index both ways and the whole-file check
// agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "common/byte_order.h"
#include "tests/rows/holding_fixture.h"

namespace vorn::test {
namespace {

enum class Order { Ascending, Descending, Random };

struct Case {
  FieldType type;
  uint32_t width;  // the field's slot
  Order order;
  bool oldForm;
  // The catalog's order: time then composite index, the composite index first, or a
  // primary index (which then holds the rows) ahead of both.
  enum Layout { TimeFirst, CompositeFirst, PrimaryFirst } layout;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  static const char* orders[] = {"Asc", "Desc", "Random"};
  static const char* layouts[] = {"", "_CompositeFirst", "_PrimaryFirst"};
  return "Type" + std::to_string(c.type) + "_" + orders[static_cast<int>(c.order)] +
         (c.oldForm ? "_Old" : "_Held") + layouts[c.layout];
}

// Distinct key values, in the order of their bytes (so in the chain's order but for the
// bytes after the last whole word of a dynamic slot, which vary within a word).
constexpr uint32_t kKeys = 12;

class CompositeModel : public HoldingTableDB, public ::testing::WithParamInterface<Case> {
 protected:
  struct Rec {
    uint64_t ts;
    uint32_t v;  // the key value
    int32_t tag;
  };

  void SetUp() override {
    HoldingTableDB::SetUp();
    const Case& c = GetParam();
    const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {c.type, "K"}, {FieldType_4byte, "Tag"}};
    auto [t, err] = db_->CreateTable("Rows", fields);
    ASSERT_FALSE(err) << err.Message();
    if (c.layout == Case::PrimaryFirst) {
      ASSERT_FALSE(t->CreateIndex("pk", IndexTypePrimary, {0}));
    }
    if (c.layout != Case::CompositeFirst) {
      ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    }
    ASSERT_FALSE(t->CreateIndex("k", IndexTypeCompose, {1}));
    if (c.layout == Case::CompositeFirst) {
      ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    }
    if (c.oldForm) MakeOldForm(kK);
  }

  // The field's bytes for key value v: monotonic in v. Byte fields share all but their
  // first byte and their last word; 2- and 4-byte values past half their range are negative.
  Bytes KeyBytes(uint32_t v) const {
    const Case& c = GetParam();
    Bytes b(c.width, 0);
    switch (c.type) {
      case FieldType_1byte:
        b[0] = static_cast<uint8_t>(v * 10);
        break;
      case FieldType_2byte:
        util::StoreBE16(b, 0, static_cast<uint16_t>(v * 2700));
        break;
      case FieldType_4byte:
        util::StoreBE32(b, 0, v * 178000000u);
        break;
      case FieldType_8byte:
        util::StoreBE64(b, 0, uint64_t{v} * 0x0AAAAAAAAAAAAAABull);
        break;
      case FieldType_Dynamicbyte:
        util::StoreBE64(b, 0, uint64_t{v / 3} << 40 | 0xFFFF);
        util::StoreBE32(b, 8, 0xFFFFFFF0u + v % 3);
        break;
      default:
        std::fill(b.begin(), b.end(), 0xFF);
        b[0] = static_cast<uint8_t>(v / 6);
        util::StoreBE64(b, c.width - 8, v % 6);
        break;
    }
    return b;
  }
  Value KeyValue(uint32_t v) const {
    const Bytes b = KeyBytes(v);
    switch (GetParam().type) {
      case FieldType_1byte:
        return b[0];
      case FieldType_2byte:
        return static_cast<int16_t>(util::LoadBE16(b, 0));
      case FieldType_4byte:
        return static_cast<int32_t>(util::LoadBE32(b, 0));
      case FieldType_8byte:
        return util::LoadBE64(b, 0);
      default:
        return b;
    }
  }
  // The chain's order key of value v: the key part's whole words.
  Bytes OrderKey(uint32_t v) const {
    Bytes b = KeyBytes(v);
    b.resize(std::max<size_t>(8, b.size()));
    b.resize(b.size() / 8 * 8);
    return b;
  }
  std::vector<FieldValue> Values(const Rec& r) const {
    return {{"TS", r.ts}, {"K", KeyValue(r.v)}, {"Tag", r.tag}};
  }

  uint64_t FreshTs() {
    for (;;) {
      const uint64_t ts = 1 + rng_() % 1000000;
      if (!byTs_.count(ts)) return ts;
    }
  }
  // The next key value an insert takes, in the case's order.
  uint32_t NextKey() {
    const uint32_t step = inserts_++ / 40 % kKeys;
    switch (GetParam().order) {
      case Order::Ascending:
        return step;
      case Order::Descending:
        return kKeys - 1 - step;
      default:
        return static_cast<uint32_t>(rng_() % kKeys);
    }
  }
  void Insert(uint32_t v) {
    Rec r{FreshTs(), v, tag_++};
    auto [id, err] = T()->InsertRow(Values(r));
    ASSERT_FALSE(err) << err.Message();
    model_[id] = r;
    byTs_[r.ts] = id;
  }
  void Erase(uint64_t id) {
    byTs_.erase(model_.at(id).ts);
    model_.erase(id);
  }
  // The row a lookup of value v finds: the smallest id of those with every byte of its key.
  std::optional<uint64_t> Hit(uint32_t v) const {
    const Bytes k = KeyBytes(v);
    for (const auto& [id, r] : model_)
      if (KeyBytes(r.v) == k) return id;
    return std::nullopt;
  }
  uint64_t RandomID() { return std::next(model_.begin(), static_cast<long>(rng_() % model_.size()))->first; }

  void Step() {
    const int what = model_.size() < 30 ? 0 : static_cast<int>(rng_() % 20);
    if (what < 9) return Insert(NextKey());
    if (what < 11) {  // a delete by key
      const uint32_t v = model_.at(RandomID()).v;
      ASSERT_FALSE(T()->DeleteRow("k", KeyBytes(v)));
      Erase(*Hit(v));
      return;
    }
    if (what < 12) {  // a delete by timestamp
      const uint64_t id = RandomID();
      ASSERT_FALSE(T()->DeleteRow("ts", Key(model_.at(id).ts)));
      Erase(id);
      return;
    }
    if (what < 19) {  // updates through the time index or the key
      uint64_t id = RandomID();
      Rec next = model_.at(id);
      const int kind = what - 12;  // 0-1 key, 2 holding key, 3 both, 4 neither, 5-6 through the key
      if (kind <= 1 || kind == 3) next.v = static_cast<uint32_t>(rng_() % kKeys);
      if (kind == 2 || kind == 3) next.ts = FreshTs();
      next.tag = tag_++;
      Error err;
      if (kind >= 5) {
        id = *Hit(model_.at(id).v);
        next.ts = kind == 5 ? model_.at(id).ts : FreshTs();
        err = T()->UpdateRow("k", KeyBytes(model_.at(id).v), Values(next));
      } else {
        err = T()->UpdateRow("ts", Key(model_.at(id).ts), Values(next));
      }
      ASSERT_FALSE(err) << err.Message();
      Erase(id);
      model_[id] = next;
      byTs_[next.ts] = id;
      return;
    }
    // DeleteRange over a stretch of time: the composite index loses its entries one by one.
    const uint64_t from = 1 + rng_() % 1000000, to = from + 1 + rng_() % 30000;
    auto [n, err] = T()->DeleteRange("ts", from, to);
    ASSERT_FALSE(err) << err.Message();
    uint64_t want = 0;
    for (auto it = byTs_.lower_bound(from); it != byTs_.end() && it->first < to;) {
      model_.erase(it->second);
      it = byTs_.erase(it);
      want++;
    }
    ASSERT_EQ(n, want);
  }

  void Compare(const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(T()->TotalRows(), model_.size());
    for (uint32_t v = 0; v < kKeys; v++) {
      auto [vals, err] = T()->SearchByIndex("k", KeyBytes(v));
      const std::optional<uint64_t> want = Hit(v);
      if (!want) {
        ASSERT_EQ(err, ErrFieldNotFound) << "key " << v << ": " << err.Message();
        continue;
      }
      ASSERT_FALSE(err) << "key " << v << ": " << err.Message();
      ASSERT_EQ(vals.size(), 3u);
      ASSERT_EQ(std::get<uint64_t>(vals[0].Value), model_.at(*want).ts) << "key " << v;
    }
    std::vector<std::pair<Bytes, uint64_t>> order;
    for (const auto& [id, r] : model_) order.emplace_back(OrderKey(r.v), id);
    std::sort(order.begin(), order.end());
    std::vector<uint64_t> want;
    for (const auto& e : order) want.push_back(e.second);
    for (bool desc : {false, true}) {
      std::vector<uint64_t> got;
      RowScan s = T()->Scan("k").Descending(desc);
      for (const RowView& r : s) {
        ASSERT_EQ(r.Raw(1).size(), GetParam().width);
        ASSERT_EQ(model_.count(r.ID()), 1u) << "row " << r.ID() << " is not the table's";
        const Bytes k = KeyBytes(model_.at(r.ID()).v);
        ASSERT_TRUE(std::equal(r.Raw(1).begin(), r.Raw(1).end(), k.begin())) << r.ID();
        got.push_back(r.ID());
      }
      ASSERT_FALSE(s.Err()) << s.Err().Message();
      if (desc) std::reverse(got.begin(), got.end());
      ASSERT_EQ(got, want) << "descending " << desc;
    }
    ExpectClean();
  }

  const IndexDef kK{"k", IndexTypeCompose, 1};
  std::mt19937_64 rng_{7};
  std::map<uint64_t, Rec> model_;  // by row id
  std::map<uint64_t, uint64_t> byTs_;
  uint32_t inserts_ = 0;
  int32_t tag_ = 0;
};

TEST_P(CompositeModel, AgreesWithAModelThroughUpdatesDeletesAndReopens) {
  for (int stretch = 0; stretch < 6; stretch++) {
    for (int i = 0; i < 400; i++) ASSERT_NO_FATAL_FAILURE(Step());
    ASSERT_NO_FATAL_FAILURE(Compare("stretch " + std::to_string(stretch)));
    if (stretch % 2 == 1) {
      // A transaction rolled back: splits, merges, freed pages and moved first entries
      // undone under the directory.
      const auto model = model_;
      const auto byTs = byTs_;
      auto [tx, err] = db_->Begin();
      ASSERT_FALSE(err) << err.Message();
      for (int i = 0; i < 200; i++) ASSERT_NO_FATAL_FAILURE(Step());
      ASSERT_FALSE(tx.Rollback());
      model_ = model;
      byTs_ = byTs;
      ASSERT_NO_FATAL_FAILURE(Compare("rolled back after stretch " + std::to_string(stretch)));
    }
    if (stretch % 3 == 2) {
      Reopen();
      ASSERT_NO_FATAL_FAILURE(Compare("reopened after stretch " + std::to_string(stretch)));
    }
  }
  // Down to an empty index: half by key, then the rest by a DeleteRange over all time.
  while (model_.size() > 40) {
    const uint32_t v = model_.at(RandomID()).v;
    ASSERT_FALSE(T()->DeleteRow("k", KeyBytes(v)));
    Erase(*Hit(v));
  }
  ASSERT_EQ(T()->DeleteRange("ts", 0, ~uint64_t{0}).first, model_.size());
  model_.clear();
  byTs_.clear();
  ASSERT_NO_FATAL_FAILURE(Compare("emptied"));
  for (int i = 0; i < 300; i++) ASSERT_NO_FATAL_FAILURE(Insert(NextKey()));
  ASSERT_NO_FATAL_FAILURE(Compare("filled again"));
  Reopen();
  ASSERT_NO_FATAL_FAILURE(Compare("filled again, reopened"));
}

std::vector<Case> Cases() {
  const std::pair<FieldType, uint32_t> types[] = {
      {FieldType_1byte, 1},     {FieldType_2byte, 2},       {FieldType_4byte, 4},   {FieldType_8byte, 8},
      {FieldType_16byte, 16},   {FieldType_32byte, 32},     {FieldType_64byte, 64}, {FieldType_128byte, 128},
      {FieldType_256byte, 256}, {FieldType_Dynamicbyte, 12}};
  std::vector<Case> out;
  int n = 0;
  for (const auto& [type, width] : types) {
    // The holding-key form in each order (entries in key order make no insert runs), the
    // old form in no order.
    for (Order order : {Order::Ascending, Order::Descending, Order::Random}) {
      out.push_back({type, width, order, false, static_cast<Case::Layout>(n++ % 3)});
    }
    out.push_back({type, width, Order::Random, true, static_cast<Case::Layout>(n++ % 3)});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Types, CompositeModel, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace vorn::test
