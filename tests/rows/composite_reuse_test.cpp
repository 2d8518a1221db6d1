// The composite handler's chain directories are kept per entry page, in memory: a page
// that a rolled-back transaction had made an index's entry page and that another index
// takes as its entry page afterwards must not be read through the first index's directory.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "rows/table_impl.h"
#include "tests/rows/holding_fixture.h"

namespace vorn::test {
namespace {

class CompositeReuse : public HoldingTableDB {
 protected:
  Table* Make(const std::string& name, FieldType type, bool oldForm) {
    const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {type, "K"}};
    auto [t, err] = db_->CreateTable(name, fields);
    EXPECT_FALSE(err) << err.Message();
    if (t == nullptr) return nullptr;
    EXPECT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    EXPECT_FALSE(t->CreateIndex("k", IndexTypeCompose, {1}));
    if (oldForm) {
      core::IndexMeta* m = internal::TableImpl::Of(*t).state.indexMeta.findIndexMetaByName("k");
      EXPECT_NE(m, nullptr);
      if (m == nullptr) return nullptr;
      m->Flag = static_cast<uint8_t>(m->Flag & ~core::IndexFlagHoldingKey);
      EXPECT_FALSE(internal::TableImpl::Of(*t).state.indexMeta.saveMeta(*m));
    }
    return t;
  }
};

// Both forms for the index that takes the page afterwards, wide keys for the one that
// had it: each insert and lookup of the second index must see its own chain.
TEST_F(CompositeReuse, EntryPageOfARolledBackChainTakenByAnotherIndex) {
  for (bool oldForm : {true, false}) {
    SCOPED_TRACE(oldForm ? "old form" : "holding-key form");
    ASSERT_FALSE(db_->Close());
    db_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Open();
    Table* wide = Make("Wide", FieldType_256byte, oldForm);
    Table* narrow = Make("Narrow", FieldType_8byte, oldForm);
    ASSERT_TRUE(wide && narrow);
    ASSERT_FALSE(db_->Commit());
    {
      auto [tx, err] = db_->Begin();
      ASSERT_FALSE(err) << err.Message();
      for (uint64_t ts = 1; ts <= 3; ts++) {
        Bytes k(256, static_cast<uint8_t>(ts));
        ASSERT_FALSE(wide->InsertRow({{"TS", ts}, {"K", k}}).second);
      }
      ASSERT_FALSE(tx.Rollback());
    }
    for (uint64_t ts = 1; ts <= 5; ts++) {
      auto [id, err] = narrow->InsertRow({{"TS", ts}, {"K", ts * 100}});
      ASSERT_FALSE(err) << ts << ": " << err.Message();
    }
    for (uint64_t ts = 1; ts <= 5; ts++) {
      auto [vals, err] = narrow->SearchByIndex("k", Key(ts * 100));
      ASSERT_FALSE(err) << ts << ": " << err.Message();
      EXPECT_EQ(std::get<uint64_t>(vals[0].Value), ts);
    }
    ExpectClean();
  }
}

}  // namespace
}  // namespace vorn::test
