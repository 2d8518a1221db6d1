// The same rows written through every write path (InsertRow, the Inserter, InsertRows and
// the Appender) are stored as the same bytes, read back as the same values, and are found
// by a typed key of each field's own value. Values cover every field type at the bounds
// of its range, integers of another kind that fit, byte strings shorter, as long as and
// longer than the field, fields left out and fields named twice.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

const std::vector<FieldInfo> kAllTypes = {
    {FieldType_8byte, "TS"},       {FieldType_1byte, "U8"},     {FieldType_2byte, "I16"},
    {FieldType_4byte, "I32"},      {FieldType_8byte, "U64"},    {FieldType_16byte, "B16"},
    {FieldType_32byte, "B32"},     {FieldType_64byte, "B64"},   {FieldType_128byte, "B128"},
    {FieldType_256byte, "B256"},   {FieldType_Dynamicbyte, "Dyn"},
};

uint16_t WidthOf(FieldType t) {
  static const uint16_t w[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 12};
  return w[t];
}

// One row as the test means it: a value for each field (in the field's own kind), and
// the value as handed to the write paths (maybe of another integer kind, maybe absent).
struct TestRow {
  std::vector<Value> given;    // per field (its zero when the field is left out)
  std::vector<bool> present;
  std::vector<Value> stored;   // what reading the row must give, per field
};

class WritePaths : public TableDB {
 protected:
  std::mt19937_64 rng{20240611};
  uint64_t Pick(uint64_t n) { return rng() % n; }

  // A value for a field of type t, with what it must read back as.
  std::pair<Value, Value> RandomValue(FieldType t) {
    switch (t) {
      case FieldType_1byte: {
        const uint8_t v[] = {0, 1, 127, 128, 254, 255};
        uint8_t x = v[Pick(6)];
        Value given = x;
        if (Pick(2)) given = int32_t{x};
        if (Pick(3) == 0) given = uint64_t{x};
        return {given, Value(x)};
      }
      case FieldType_2byte: {
        const int16_t v[] = {std::numeric_limits<int16_t>::min(), -1, 0, 1, std::numeric_limits<int16_t>::max()};
        int16_t x = v[Pick(5)];
        Value given = x;
        if (Pick(2)) given = int32_t{x};
        return {given, Value(x)};
      }
      case FieldType_4byte: {
        const int32_t v[] = {std::numeric_limits<int32_t>::min(), -70000, -1, 0, 255, std::numeric_limits<int32_t>::max()};
        int32_t x = v[Pick(6)];
        Value given = x;
        if (x >= 0 && Pick(2)) given = uint64_t(x);
        return {given, Value(x)};
      }
      case FieldType_8byte: {
        const uint64_t v[] = {0, 1, 255, 1ull << 31, 1ull << 32, std::numeric_limits<uint64_t>::max() - 1,
                              std::numeric_limits<uint64_t>::max()};
        uint64_t x = v[Pick(7)];
        Value given = x;
        if (x < 128 && Pick(2)) given = uint8_t(x);
        return {given, Value(x)};
      }
      default: {
        const uint16_t w = WidthOf(t);
        const size_t lens[] = {0, 1, size_t(w) - 1, w, size_t(w) + 5};
        Bytes b(lens[Pick(5)]);
        for (uint8_t& c : b) c = static_cast<uint8_t>(1 + Pick(255));
        Bytes want(w, 0);
        std::copy_n(b.begin(), std::min<size_t>(b.size(), w), want.begin());
        return {Value(b), Value(want)};
      }
    }
  }

  // Zero of a field's kind: what a field left out reads back as.
  static Value Zero(FieldType t) {
    switch (t) {
      case FieldType_1byte: return uint8_t{0};
      case FieldType_2byte: return int16_t{0};
      case FieldType_4byte: return int32_t{0};
      case FieldType_8byte: return uint64_t{0};
      default: return Bytes(WidthOf(t), 0);
    }
  }

  TestRow RandomRow() {
    TestRow r;
    for (const FieldInfo& f : kAllTypes) {
      auto [given, stored] = RandomValue(f.FieldType);
      const bool present = Pick(5) != 0;
      r.given.push_back(present ? given : Zero(f.FieldType));
      r.present.push_back(present);
      r.stored.push_back(present ? stored : Zero(f.FieldType));
    }
    return r;
  }

  // The row as named values: present fields in a random order, then some fields again
  // with other values (the first value naming a field wins).
  std::vector<FieldValue> Named(const TestRow& r) {
    std::vector<FieldValue> out;
    for (size_t i = 0; i < kAllTypes.size(); i++)
      if (r.present[i]) out.push_back({kAllTypes[i].FieldName, r.given[i]});
    std::shuffle(out.begin(), out.end(), rng);
    for (size_t i = 0; i < kAllTypes.size(); i++)
      if (r.present[i] && Pick(4) == 0) out.push_back({kAllTypes[i].FieldName, RandomValue(kAllTypes[i].FieldType).first});
    return out;
  }

  Table* Make(const std::string& name) {
    auto [t, err] = db_->CreateTable(name, kAllTypes);
    EXPECT_FALSE(err) << err.Message();
    if (t == nullptr) return nullptr;
    EXPECT_FALSE(t->CreateIndex("time", IndexTypeTime, {0}));
    for (uint8_t f = 1; f < kAllTypes.size(); f++) {
      EXPECT_FALSE(t->CreateIndex("by" + kAllTypes[f].FieldName, IndexTypeBTree, {f}));
    }
    EXPECT_FALSE(t->CreateIndex("comp", IndexTypeCompose, {3, 1}));
    return t;
  }

  // Every row of t: id, the row's bytes (slots in order) and its decoded values.
  struct Read {
    uint64_t id;
    Bytes raw;
    std::vector<FieldValue> fields;
    bool operator==(const Read& o) const {
      if (id != o.id || raw != o.raw || fields.size() != o.fields.size()) return false;
      for (size_t i = 0; i < fields.size(); i++)
        if (fields[i].FieldName != o.fields[i].FieldName || fields[i].Value != o.fields[i].Value) return false;
      return true;
    }
  };
  static std::vector<Read> ReadAll(Table* t) {
    std::vector<Read> out;
    RowScan s = t->Scan("time");
    for (const RowView& row : s) {
      Read r{row.ID(), {}, row.Fields()};
      for (size_t i = 0; i < row.FieldCount(); i++) {
        ByteView b = row.Raw(i);
        r.raw.insert(r.raw.end(), b.begin(), b.end());
      }
      out.push_back(std::move(r));
    }
    EXPECT_FALSE(s.Err()) << s.Err().Message();
    return out;
  }

  // The typed key an application would pass for field f holding v.
  static Key TypedKey(const Value& v) {
    if (const auto* b = std::get_if<Bytes>(&v)) return Key::ByteString(*b);
    if (const auto* u = std::get_if<uint64_t>(&v)) return Key(*u);
    if (const auto* s = std::get_if<int16_t>(&v)) return Key(int32_t{*s});
    if (const auto* s = std::get_if<int32_t>(&v)) return Key(*s);
    return Key(uint32_t{std::get<uint8_t>(v)});
  }
};

TEST_F(WritePaths, EveryPathStoresTheSameRowsAndTypedKeysFindThem) {
  std::vector<TestRow> rows;
  for (int i = 0; i < 120; i++) rows.push_back(RandomRow());

  Table* viaRow = Make("ViaRow");
  Table* viaInserter = Make("ViaInserter");
  Table* viaRows = Make("ViaRows");
  Table* viaAppender = Make("ViaAppender");
  ASSERT_TRUE(viaRow && viaInserter && viaRows && viaAppender);

  std::vector<std::vector<FieldValue>> batch;
  for (const TestRow& r : rows) {
    std::vector<FieldValue> named = Named(r);
    ASSERT_FALSE(viaRow->InsertRow(named).second);
    Inserter ins = viaInserter->Insert();
    for (const FieldValue& fv : named) ins.Set(fv.FieldName, fv.Value);
    ASSERT_FALSE(ins.Exec().second);
    batch.push_back(named);
  }
  for (size_t at = 0; at < batch.size(); at += 50) {
    std::vector<std::vector<FieldValue>> part(batch.begin() + at, batch.begin() + std::min(batch.size(), at + 50));
    ASSERT_FALSE(viaRows->InsertRows(part).second);
  }
  {
    // By position, in an order of its own; a field left out is given as its zero.
    std::vector<size_t> order(kAllTypes.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::string> names;
    for (size_t i : order) names.push_back(kAllTypes[i].FieldName);
    auto [app, err] = viaAppender->NewAppender(names, 32);
    ASSERT_FALSE(err) << err.Message();
    for (const TestRow& r : rows) {
      std::vector<Value> vals;
      for (size_t i : order) vals.push_back(r.given[i]);
      ASSERT_FALSE(app.Append(vals));
    }
    ASSERT_FALSE(app.Flush());
  }

  auto check = [&](const std::string& when) {
    const std::vector<Read> want = ReadAll(viaRow);
    ASSERT_EQ(want.size(), rows.size()) << when;
    EXPECT_EQ(ReadAll(viaInserter), want) << when;
    EXPECT_EQ(ReadAll(viaRows), want) << when;
    EXPECT_EQ(ReadAll(viaAppender), want) << when;
    for (Table* t : {viaRow, viaInserter, viaRows, viaAppender}) {
      // Every row reads back as meant, found by id order.
      std::vector<Read> got = ReadAll(t);
      for (const Read& g : got) {
        const TestRow& r = rows.at(g.id - 1);
        ASSERT_EQ(g.fields.size(), kAllTypes.size());
        for (size_t f = 0; f < kAllTypes.size(); f++) {
          EXPECT_EQ(g.fields[f].Value, r.stored[f]) << when << " " << t->Name() << " row " << g.id << " field " << f;
        }
      }
      // A typed key of each stored value finds a row with that value.
      for (size_t i = 0; i < rows.size(); i += 7) {
        for (size_t f = 1; f < kAllTypes.size(); f++) {
          auto [vals, err] = t->SearchByIndex("by" + kAllTypes[f].FieldName, TypedKey(rows[i].stored[f]));
          ASSERT_FALSE(err) << when << " " << t->Name() << " field " << f << ": " << err.Message();
          EXPECT_EQ(vals.at(f).Value, rows[i].stored[f]) << when << " " << t->Name() << " field " << f;
        }
        auto [vals, err] = t->SearchByIndex("time", TypedKey(rows[i].stored[0]));
        ASSERT_FALSE(err) << when << ": " << err.Message();
        EXPECT_EQ(vals.at(0).Value, rows[i].stored[0]);
      }
    }
  };
  check("before reopen");
  Reopen();
  viaRow = db_->GetTable("ViaRow");
  viaInserter = db_->GetTable("ViaInserter");
  viaRows = db_->GetTable("ViaRows");
  viaAppender = db_->GetTable("ViaAppender");
  check("after reopen");
}

// A value every path must refuse, refused by each with the same error, and nothing stored.
TEST_F(WritePaths, EveryPathRefusesTheSameValues) {
  Table* t = Make("T");
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* field;
    Value value;
    Error want;
  } cases[] = {
      {"U8", int32_t{256}, ErrFieldValueRange},
      {"U8", int32_t{-1}, ErrFieldValueRange},
      {"U8", uint64_t{256}, ErrFieldValueRange},
      {"I16", int32_t{32768}, ErrFieldValueRange},
      {"I16", int32_t{-32769}, ErrFieldValueRange},
      {"I16", uint64_t{1} << 63, ErrFieldValueRange},
      {"I32", uint64_t{1} << 31, ErrFieldValueRange},
      {"U64", int32_t{-1}, ErrFieldValueRange},
      {"U64", int16_t{-32768}, ErrFieldValueRange},
      {"TS", int32_t{std::numeric_limits<int32_t>::min()}, ErrFieldValueRange},
      {"I32", Bytes{0, 0, 0, 1}, ErrFieldValueKind},
      {"U8", Bytes{}, ErrFieldValueKind},
      {"TS", Bytes(8, 1), ErrFieldValueKind},
      // An integer for a byte field is no byte string: refused, not stored as zeros.
      {"B16", uint64_t{5}, ErrFieldValueKind},
      {"B256", uint8_t{0}, ErrFieldValueKind},
      {"Dyn", int32_t{-1}, ErrFieldValueKind},
  };
  for (const Case& c : cases) {
    std::vector<FieldValue> named = {{"TS", uint64_t{5}}, {c.field, c.value}};
    if (std::string(c.field) == "TS") named = {{"TS", c.value}};
    EXPECT_EQ(t->InsertRow(named).second, c.want) << c.field;
    Inserter ins = t->Insert();
    for (const FieldValue& fv : named) ins.Set(fv.FieldName, fv.Value);
    EXPECT_EQ(ins.Exec().second, c.want) << c.field;
    EXPECT_EQ(t->InsertRows(std::vector<std::vector<FieldValue>>{named}).second, c.want) << c.field;
    std::vector<std::string> names;
    std::vector<Value> vals;
    for (const FieldValue& fv : named) {
      names.push_back(fv.FieldName);
      vals.push_back(fv.Value);
    }
    auto [app, aerr] = t->NewAppender(names, 4);
    ASSERT_FALSE(aerr);
    EXPECT_EQ(app.Append(vals), c.want) << c.field;
    EXPECT_EQ(app.Pending(), 0u) << c.field;
  }
  EXPECT_EQ(t->TotalRows(), 0u);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// An appender's batch size is a count of rows, up to "never by itself": it buffers what
// it was asked to and inserts the rows at Flush.
TEST_F(WritePaths, AppenderTakesAnyBatchSize) {
  Table* t = Make("T");
  ASSERT_NE(t, nullptr);
  for (size_t batch : {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / 2 + 1,
                       size_t{1} << 40}) {
    auto [app, err] = t->NewAppender({"TS", "I16"}, batch);
    ASSERT_FALSE(err) << err.Message();
    for (int i = 0; i < 5; i++) ASSERT_FALSE(app.Append({uint64_t(i), int16_t(i)})) << batch;
    EXPECT_EQ(app.Pending(), 5u) << batch;
    ASSERT_FALSE(app.Flush()) << batch;
    EXPECT_EQ(app.Pending(), 0u) << batch;
  }
  EXPECT_EQ(t->TotalRows(), 15u);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// A table whose schema gained a version (a field added, another hidden), as a file can
// hold one: rows of both versions read back under their own, every write path writes the
// active one, and an update moves a row to it.
TEST_F(WritePaths, RowsOfAnEarlierVersionReadBackBesideNewOnes) {
  auto [t, err] = db_->CreateTable("V", std::vector<FieldInfo>{{FieldType_8byte, "TS"}, {FieldType_2byte, "Age"},
                                                              {FieldType_16byte, "Tag"}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(t->CreateIndex("time", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("byAge", IndexTypeBTree, {1}));
  ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{1}}, {"Age", int16_t{-1}}, {"Tag", Bytes{'a'}}}).second);

  core::TableState& s = internal::TableImpl::Of(*t).state;
  s.Field.push_back({FieldType_4byte, "Code"});
  s.Field[2].FieldType |= 0x80;  // Tag hidden
  s.versions.push_back({2, {0, 3, 1, 2}});
  s.activeVersion = 2;

  ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{2}}, {"Age", int16_t{2}}, {"Code", int32_t{-2}}}).second);
  ASSERT_FALSE(t->InsertRows(std::vector<std::vector<FieldValue>>{{{"TS", uint64_t{3}}, {"Code", int32_t{3}}, {"Age", int16_t{3}}}}).second);
  {
    auto [app, aerr] = t->NewAppender({"Age", "Code", "TS"});
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(app.Append({int16_t{4}, int32_t{4}, uint64_t{4}}));
    ASSERT_FALSE(app.Flush());
  }
  auto fields = [](const std::vector<FieldValue>& v) {
    std::string out;
    for (const FieldValue& f : v) {
      out += f.FieldName + "=";
      std::visit([&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Bytes>) out += std::to_string(x.size()) + "b";
        else out += std::to_string(int64_t(x));
      }, f.Value);
      out += " ";
    }
    return out;
  };
  std::vector<std::string> got;
  for (const RowView& row : t->Scan("time")) got.push_back(fields(row.Fields()));
  EXPECT_EQ(got, (std::vector<std::string>{"TS=1 Age=-1 ", "TS=2 Code=-2 Age=2 ", "TS=3 Code=3 Age=3 ", "TS=4 Code=4 Age=4 "}));
  for (int16_t age : {-1, 2, 3, 4}) {
    auto [vals, serr] = t->SearchByIndex("byAge", Key(int32_t{age}));
    ASSERT_FALSE(serr) << age << ": " << serr.Message();
  }
  // The v1 row, updated, is a row of version 2 and still found by both indexes.
  Error uerr = t->UpdateRow("time", Key(uint64_t{1}), {{"TS", uint64_t{1}}, {"Age", int16_t{-5}}, {"Code", int32_t{9}}});
  ASSERT_FALSE(uerr) << uerr.Message();
  auto [vals, serr] = t->SearchByIndex("byAge", Key(int32_t{-5}));
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(fields(vals), "TS=1 Code=9 Age=-5 ");
  EXPECT_EQ(t->SearchByIndex("byAge", Key(int32_t{-1})).second, ErrFieldNotFound);
  // Aggregate over the field the first version lacks.
  auto [b, aerr] = t->Aggregate("time", {}, 100, "Code");
  ASSERT_FALSE(aerr) << aerr.Message();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Count, 4u);
  EXPECT_EQ(b[0].Sum, 9 - 2 + 3 + 4);
}

// A version that adds wide fields (rows of about 12,000 bytes) to a table whose page is
// full of short rows of the first: a wide row timed between them, and a short row updated
// to a wide one, split the page where no single cut leaves two parts that fit.
TEST_F(WritePaths, WideRowsOfALaterVersionGoBetweenShortOnes) {
  auto [t, err] = db_->CreateTable("W", std::vector<FieldInfo>{{FieldType_8byte, "TS"}, {FieldType_2byte, "Age"}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(t->CreateIndex("time", IndexTypeTime, {0}));
  // Stored rows of 8 + 11 bytes, 23 bytes of a page each: 710 fill one.
  const uint64_t shortRows = 710;
  for (uint64_t i = 1; i <= shortRows; i++) {
    ASSERT_FALSE(t->InsertRow({{"TS", i * 10}, {"Age", int16_t{1}}}).second) << i;
  }
  core::TableState& s = internal::TableImpl::Of(*t).state;
  core::SchemaVersion v2{2, {0, 1}};
  for (int i = 0; i < 47; i++) {
    s.Field.push_back({FieldType_256byte, "W" + std::to_string(i)});
    v2.FieldIndices.push_back(static_cast<uint8_t>(2 + i));
  }
  s.versions.push_back(v2);
  s.activeVersion = 2;
  const Bytes wide(256, 0x5A);
  const uint64_t mid = shortRows / 2 * 10;
  Error ierr = t->InsertRow({{"TS", mid + 5}, {"Age", int16_t{2}}, {"W0", wide}, {"W46", wide}}).second;
  EXPECT_FALSE(ierr) << ierr.Message();
  Error uerr = t->UpdateRow("time", Key(uint64_t{mid - 100}), {{"TS", mid - 100}, {"Age", int16_t{3}}, {"W46", wide}});
  EXPECT_FALSE(uerr) << uerr.Message();
  EXPECT_EQ(t->TotalRows(), shortRows + 1);
  std::vector<uint64_t> wideAt;
  uint64_t n = 0, last = 0;
  for (const RowView& row : t->Scan("time")) {
    const std::vector<FieldValue> vals = row.Fields();
    ASSERT_FALSE(vals.empty());
    const uint64_t ts = std::get<uint64_t>(vals[0].Value);
    EXPECT_GE(ts, last);
    last = ts;
    n++;
    if (vals.size() > 2) wideAt.push_back(ts);
  }
  EXPECT_EQ(n, shortRows + 1);
  EXPECT_EQ(wideAt, (std::vector<uint64_t>{mid - 100, mid + 5}));
  for (uint64_t ts : {uint64_t{10}, mid - 100, mid, mid + 5, shortRows * 10}) {
    auto [vals, serr] = t->SearchByIndex("time", Key(ts));
    EXPECT_FALSE(serr) << ts << ": " << serr.Message();
  }
  auto [rep, cerr] = db_->Check();
  ASSERT_FALSE(cerr) << cerr.Message();
  for (const CheckProblem& p : rep.problems) ADD_FAILURE() << p.Text();
  EXPECT_EQ(rep.rows, shortRows + 1);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// A hidden integer field keeps its slot in the rows of the active version, and an index
// over it is keyed by its integer encoding: every write path stores an integer given for
// it (checked against the field's range) where a typed key finds it.
TEST_F(WritePaths, HiddenIntegerFieldsStoreTheIntegersGiven) {
  auto [t, err] = db_->CreateTable("H", std::vector<FieldInfo>{{FieldType_8byte, "TS"},
                                                              {FieldType_2byte | 0x80, "Old"},
                                                              {FieldType_2byte, "Age"}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(t->CreateIndex("time", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("byOld", IndexTypeBTree, {1}));
  ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{1}}, {"Old", int16_t{-7}}, {"Age", int16_t{1}}}).second);
  ASSERT_FALSE(t->InsertRows(std::vector<std::vector<FieldValue>>{{{"TS", uint64_t{2}}, {"Old", int32_t{300}}}}).second);
  {
    auto [app, aerr] = t->NewAppender({"Old", "TS"});
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(app.Append({int16_t{9}, uint64_t{3}}));
    ASSERT_FALSE(app.Flush());
  }
  const std::pair<int32_t, uint64_t> want[] = {{-7, 1}, {300, 2}, {9, 3}};
  for (const auto& w : want) {
    auto [vals, serr] = t->SearchByIndex("byOld", Key(w.first));
    ASSERT_FALSE(serr) << w.first << ": " << serr.Message();
    ASSERT_FALSE(vals.empty());
    EXPECT_EQ(vals[0].Value, Value(w.second)) << w.first;
  }
  EXPECT_EQ(t->SearchByIndex("byOld", Key(int32_t{0})).second, ErrFieldNotFound);
  EXPECT_EQ(t->InsertRow({{"TS", uint64_t{4}}, {"Old", int32_t{40000}}}).second, ErrFieldValueRange);
  EXPECT_EQ(t->TotalRows(), 3u);
}

}  // namespace
}  // namespace vorn::test
