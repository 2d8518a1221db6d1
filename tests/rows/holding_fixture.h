// A table fixture for the tests of holding-key indexes: the table's index definitions and
// page handle, page reads counted, an index turned into the form earlier versions wrote,
// the whole-file check, and a fresh database in place of the current one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "rows/table_impl.h"
#include "tests/rows/table_fixture.h"
#include "vorn/check.h"

namespace vorn::test {

class HoldingTableDB : public TableDB {
 protected:
  core::IndexMeta* Meta(const IndexDef& d) {
    return internal::TableImpl::Of(*T()).state.indexMeta.findIndexMetaByName(d.name);
  }
  const page::HandleDb& H() { return internal::TableImpl::Of(*T()).router.Handle(); }

  // Counts the page reads of the table's row operations from now on.
  int* CountReads() {
    auto& h = const_cast<page::HandleDb&>(H());
    auto read = h.ReadPage;
    auto view = h.ViewPage;
    int* n = &reads_;
    h.ReadPage = [read, n](uint32_t id, page::PageSpan b) {
      (*n)++;
      return read(id, b);
    };
    h.ViewPage = [view, n](uint32_t id) {
      (*n)++;
      return view(id);
    };
    return n;
  }
  // Turns the (still empty) index d into an old-form one, as files of earlier versions hold.
  void MakeOldForm(const IndexDef& d) {
    core::IndexMeta* m = Meta(d);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->EntryPage, 0u);
    m->Flag = static_cast<uint8_t>(m->Flag & ~core::IndexFlagHoldingKey);
    ASSERT_FALSE(internal::TableImpl::Of(*T()).state.indexMeta.saveMeta(*m));
  }
  void ExpectClean() {
    auto [rep, err] = db_->Check();
    ASSERT_FALSE(err) << err.Message();
    for (const CheckProblem& p : rep.problems) ADD_FAILURE() << p.Text();
  }
  // An empty database in place of the current one.
  void Fresh() {
    if (T() == nullptr) return;
    ASSERT_FALSE(db_->Close());
    db_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Open();
  }

  int reads_ = 0;
};

}  // namespace vorn::test
