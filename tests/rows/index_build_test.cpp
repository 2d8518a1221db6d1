// An index defined on a table that already holds rows: a secondary tree is built in one
// go, holds every row as a model of the table says, takes later changes and a reopen, and
// a build that fails midway leaves no index behind.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index/btree/check.h"
#include "index/btree/secondary.h"
#include "rows/table_impl.h"
#include "tests/rows/table_fixture.h"
#include "vorn/check.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

class IndexBuild : public TableDB {
 protected:
  // The root of the named index's tree.
  uint32_t Root(const IndexDef& d) {
    const core::IndexMeta* m = TableImpl::Of(*T()).state.indexMeta.findIndexMetaByName(d.name);
    return m == nullptr ? 0 : m->EntryPage;
  }
  const page::HandleDb& H() { return TableImpl::Of(*T()).router.Handle(); }

  // A row's entry key: its field's key, then its holding key (the timestamp).
  static Bytes EntryKey(const IndexDef& d, const Row& r) {
    Bytes k = KeyOf(d, r);
    const Bytes hk = Key64(r.ts);
    k.insert(k.end(), hk.begin(), hk.end());
    return k;
  }
  // Every row of the model is in the trees of kBTree and kStr under its id and found
  // through them, the trees hold nothing else, and the whole file checks clean.
  void ExpectModel(const std::map<uint64_t, std::pair<Row, uint64_t>>& model) {
    for (const IndexDef& d : {kBTree, kStr}) {
      btree::TreeReport rep = btree::CheckSecondaryTree(H(), Root(d));
      ASSERT_TRUE(rep.ok()) << d.name << (rep.problems.empty() ? rep.err.Message() : rep.problems[0]);
      EXPECT_EQ(rep.entries, model.size()) << d.name;
    }
    for (const auto& [ts, rid] : model) {
      const auto& [r, id] = rid;
      ASSERT_FALSE(btree::SBTFindEntry(Root(kBTree), EntryKey(kBTree, r), id, H())) << r;
      ASSERT_FALSE(btree::SBTFindEntry(Root(kStr), EntryKey(kStr, r), id, H())) << r;
      auto [got, err] = Find(kStr, KeyOf(kStr, r));
      ASSERT_FALSE(err) << r << ": " << err.Message();
      EXPECT_EQ(got, r);
    }
    auto [rep, err] = db_->Check();
    ASSERT_FALSE(err) << err.Message();
    for (const CheckProblem& p : rep.problems) ADD_FAILURE() << p.Text();
  }
  void BuildAndChurn(const IndexDef& holding);
};

// The tree is packed: its leaves are as full as the split threshold lets an insert make
// them (inserting the rows one by one, even in key order, leaves them half full). Later
// inserts, deletes and updates (which move entries) and a reopen keep it whole.
void IndexBuild::BuildAndChurn(const IndexDef& holding) {
  MakeTable({holding});
  std::map<uint64_t, std::pair<Row, uint64_t>> model;
  std::mt19937 rng(11);
  const int n = 6000;
  auto pick = [&] { return std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size())); };
  for (int i = 0; i < n; i++) {
    // Out of time order, with many equal ages.
    const uint64_t ts = static_cast<uint64_t>(i % 2 == 0 ? i + 1 : n * 2 - i);
    Row r{ts, "n" + std::to_string(i), static_cast<int16_t>(rng() % 97 - 40), i};
    model[ts] = {r, Insert(r)};
  }
  for (int i = 0; i < 300; i++) {
    auto it = pick();
    ASSERT_FALSE(T()->DeleteRow(holding.name, Key64(it->first)));
    model.erase(it);
  }
  ASSERT_FALSE(T()->CreateIndex(kBTree.name, kBTree.kind, {kBTree.field}));
  ASSERT_FALSE(T()->CreateIndex(kStr.name, kStr.kind, {kStr.field}));
  ExpectModel(model);
  const btree::TreeOptions opts{DefaultBTreeFillFactor};
  for (const auto& [d, el] : {std::pair{kBTree, 18u}, std::pair{kStr, 48u}}) {
    const uint64_t perLeaf = (opts.SplitThreshold() - btree::btEntriesOff) / el;
    EXPECT_EQ(btree::CheckSecondaryTree(H(), Root(d)).leaves, (model.size() + perLeaf - 1) / perLeaf) << d.name;
  }
  for (int i = 0; i < 1500; i++) {
    if (i % 3 == 0) {
      auto it = pick();
      ASSERT_FALSE(T()->DeleteRow(holding.name, Key64(it->first)));
      model.erase(it);
    } else if (i % 3 == 1) {
      Row r{static_cast<uint64_t>(n * 2 + i), "m" + std::to_string(i), static_cast<int16_t>(i % 50), i};
      model[r.ts] = {r, Insert(r)};
    } else {
      auto it = pick();
      Row r = it->second.first;
      r.age = static_cast<int16_t>(r.age + 1);
      r.name += "u";
      ASSERT_FALSE(T()->UpdateRow(holding.name, Key64(r.ts), Values(r)));
      it->second.first = r;
    }
  }
  ExpectModel(model);
  Reopen();
  ExpectModel(model);
}

TEST_F(IndexBuild, BuiltTreesHoldEveryRowPackedOverATimeIndex) { BuildAndChurn(kTime); }
TEST_F(IndexBuild, BuiltTreesHoldEveryRowPackedOverAPrimaryIndex) { BuildAndChurn(kPrimary); }

// A build that crosses the transaction's page limit fails and is undone whole: no index
// of that name, no page of it in use, the name free for a later definition.
TEST_F(IndexBuild, AFailedBuildLeavesNoIndex) {
  MakeTable({kTime});
  std::map<uint64_t, std::pair<Row, uint64_t>> model;
  for (int i = 0; i < 8000; i++) {
    Row r{static_cast<uint64_t>(i + 1), "r" + std::to_string(i), static_cast<int16_t>(i % 300), i};
    model[r.ts] = {r, Insert(r)};
  }
  ASSERT_FALSE(db_->Close());
  db_.reset();
  Options o;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  o.maxTransactionPages = 12;
  auto [db, oerr] = DB::Open(path_, o);
  ASSERT_FALSE(oerr) << oerr.Message();
  db_ = std::move(db);
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    // The name index needs about 25 leaves: the limit stops it halfway.
    EXPECT_EQ(T()->CreateIndex(kStr.name, kStr.kind, {kStr.field}), ErrTransactionTooLarge);
    EXPECT_EQ(T()->SearchByIndex(kStr.name, NameKey("r5")).second, ErrIndexNotFound);
    EXPECT_EQ(T()->Indexes().size(), 1u);
    ASSERT_FALSE(tx.Commit());
  }
  auto [rep, cerr] = db_->Check();
  ASSERT_FALSE(cerr);
  for (const CheckProblem& p : rep.problems) ADD_FAILURE() << p.Text();
  Reopen();
  EXPECT_EQ(T()->SearchByIndex(kStr.name, NameKey("r5")).second, ErrIndexNotFound);
  ASSERT_FALSE(T()->CreateIndex(kStr.name, kStr.kind, {kStr.field}));
  ASSERT_FALSE(T()->CreateIndex(kBTree.name, kBTree.kind, {kBTree.field}));
  ExpectModel(model);
}

}  // namespace
}  // namespace vorn::test
