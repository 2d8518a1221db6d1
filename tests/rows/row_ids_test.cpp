// The last ids a table can hand out: the counter that names the next one must still fit
// its 40 bits on disk, so that running out of ids stays so across a reopen and no id is
// handed out twice.
#include <gtest/gtest.h>

#include <set>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

class RowIds : public TableDB {};

TEST_F(RowIds, RunningOutOfIdsSurvivesAReopen) {
  Table* t = MakeTable({kTime, kPrimary});
  ASSERT_NE(t, nullptr);
  core::TableState& s = internal::TableImpl::Of(*t).state;
  s.info.NextRowID = core::MaxNextRowID - 1;
  s.infoDirty = true;

  std::set<uint64_t> given;
  uint64_t ts = 1;
  for (int i = 0; i < 4; i++, ts++) {
    auto [id, err] = t->InsertRow(Values({ts, "r", 1, 1}));
    if (err) {
      EXPECT_EQ(err, ErrRowIDsExhausted) << err.Message();
      break;
    }
    EXPECT_TRUE(given.insert(id).second) << id;
  }
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(t->InsertRows(std::vector<std::vector<FieldValue>>{Values({ts, "b", 1, 1})}).second, ErrRowIDsExhausted);
  {
    auto [app, aerr] = t->NewAppender({"TS"});
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(app.Append({uint64_t{ts}}));
    EXPECT_EQ(app.Flush(), ErrRowIDsExhausted);
  }
  // The newest row goes; its id is not free again, here or after a reopen.
  ASSERT_FALSE(t->DeleteRow(kPrimary.name, Key64(ts - 1)));
  const uint64_t rows = t->TotalRows();
  for (int round = 0; round < 2; round++) {
    auto [id, err] = T()->InsertRow(Values({ts + 10, "x", 1, 1}));
    EXPECT_EQ(err, ErrRowIDsExhausted) << "round " << round << ": id " << id << " " << err.Message();
    EXPECT_EQ(T()->TotalRows(), rows);
    Reopen();
  }
}

}  // namespace
}  // namespace vorn::test
