// Rows of schema versions other than the first one meeting the write paths: what the
// table's time and primary indexes can hold, and what every path must refuse.
#include <gtest/gtest.h>

#include "catalog/schema.h"
#include "rows/table_impl.h"
#include "tests/rows/holding_fixture.h"

namespace vorn::test {
namespace {

class RowVersions : public HoldingTableDB {
 protected:
  core::TableState& State() { return internal::TableImpl::Of(*T()).state; }
  // Gives the table these versions, `active` the one rows are written under, in memory and
  // in its schema area on disk, as a file of an earlier version may hold them.
  void SetVersions(const std::vector<core::SchemaVersion>& versions, uint8_t active) {
    core::TableState& s = State();
    s.versions = versions;
    s.activeVersion = active;
    const Bytes data = core::encodeSchema(active, s.Field, s.versions);
    ASSERT_LE(data.size() + core::SchemaLinkSize, s.info.FieldAllocateSize);
    page::PageBuf buf{};
    ASSERT_FALSE(s.handle.ReadPage(s.tablePageID, buf));
    std::copy(data.begin(), data.end(), buf.begin() + s.tableStartOffset + core::TableInfoSize);
    ASSERT_FALSE(s.handle.SavePage(s.tablePageID, buf));
  }
};

// An active schema version whose first slot is not field 0, the key of the table's time and
// primary indexes (their data pages know a row by the bytes after its id and version byte),
// or that lacks field 0: no write path may store a row of it. Before, the time index took
// the row under its timestamp where no lookup by that timestamp found it, and a row without
// the field reached no holding index at all while its secondary entries stayed (the check
// then called the file corrupt). Each write is refused as damage and changes nothing.
TEST_F(RowVersions, RowsTheHoldingIndexCannotKnowAreRefused) {
  struct Case {
    const char* what;
    core::SchemaVersion version;
  } cases[] = {{"field 0 in the second slot", {5, {2, 0, 1, 3}}}, {"without field 0", {5, {2, 1, 3}}}};
  for (const IndexDef& holding : {kTime, kPrimary}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(holding.name) + ", " + c.what);
      Fresh();
      MakeTable({holding, kBTree, kCompose});
      const Row old{500, "o", 5, 50};
      Insert(old);
      State().versions.push_back(c.version);
      State().activeVersion = 5;
      const Row r{1000, "a", 7, 9};
      std::vector<Error> errs;
      errs.push_back(T()->InsertRow(Values(r)).second);
      errs.push_back(T()->InsertRows(std::vector<std::vector<FieldValue>>{Values(r)}).second);
      {
        auto [app, aerr] = T()->NewAppender({"TS", "Name", "Age", "Code"});
        ASSERT_FALSE(aerr);
        ASSERT_FALSE(app.Append({r.ts, NameKey(r.name), r.age, r.code}));
        errs.push_back(app.Flush());
      }
      for (const IndexDef& via : {holding, kBTree, kCompose}) {
        errs.push_back(T()->UpdateRow(via.name, KeyOf(via, old), Values(Row{old.ts, "u", 6, 60})));
      }
      for (const Error& e : errs) EXPECT_TRUE(e.IsCorrupt()) << e.Message();
      EXPECT_EQ(T()->TotalRows(), 1u);
      State().activeVersion = 1;
      ExpectFoundEverywhere({holding, kBTree, kCompose}, old);
      ExpectGoneEverywhere({holding, kBTree, kCompose}, r);
      ExpectClean();
    }
  }
}

// An index of a hidden field that the active version leaves out (its rows have no slot for
// it) gets no entry from the rows inserted after its definition, and so has no entry page
// yet: a sound file, which opens again with every row, the index still empty.
TEST_F(RowVersions, IndexOfAFieldTheActiveVersionLacksSurvivesAReopen) {
  std::vector<FieldInfo> fields = RowFields();
  fields.push_back({static_cast<FieldType>(FieldType_16byte | 0x80), "Tag"});
  auto [t, err] = db_->CreateTable("Rows", fields);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(t->CreateIndex(kTime.name, kTime.kind, {0}));
  SetVersions({{1, {0, 1, 2, 3, 4}}, {2, {0, 1, 2, 3}}}, 2);
  for (IndexType kind : {IndexTypeStr, IndexTypeCompose}) {
    const std::string name = "byTag" + std::to_string(kind);
    ASSERT_FALSE(t->CreateIndex(name, kind, {4})) << name;
  }
  const Row r{1000, "a", 7, 9};
  Insert(r);
  Reopen();
  ASSERT_NE(T(), nullptr);
  EXPECT_EQ(T()->TotalRows(), 1u);
  ExpectFoundEverywhere({kTime}, r);
  ExpectClean();
}

}  // namespace
}  // namespace vorn::test
