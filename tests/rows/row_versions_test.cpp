// Rows of schema versions other than the first one meeting the write paths: what the
// table's time and primary indexes can hold, and what every path must refuse.
#include <gtest/gtest.h>

#include "rows/table_impl.h"
#include "tests/rows/holding_fixture.h"

namespace vorn::test {
namespace {

class RowVersions : public HoldingTableDB {
 protected:
  core::TableState& State() { return internal::TableImpl::Of(*T()).state; }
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

}  // namespace
}  // namespace vorn::test
