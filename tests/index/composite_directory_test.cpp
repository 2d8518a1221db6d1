// The chain directory is a hint checked before use. A page it names that a rolled-back
// statement had added may, once the page is handed out again, be a chain page of an older
// file's index that records no owner (a split of such a chain copies "none" to its new
// page): the walk's owner check accepts such pages, so the directory's check must not.
#include <gtest/gtest.h>

#include <map>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

// Keys of 1,000 bytes: 16 entries a page of the old form.
Bytes K(uint64_t v) {
  Bytes k(1000, 0);
  util::StoreBE64(k, 0, v);
  return k;
}

struct Stale {
  test::MemHandle mem;
  CompositeHandler idx;
  uint32_t entry = 0;
  uint32_t foreign = 0;  // the page the directory still names
};

// An old-form chain whose directory names a page the chain no longer has: the entry page
// full with keys 1..16, the split that gave key 17 a page of its own undone, and that page
// since written as a time index chain page of an older file (no owner, no kind recorded).
void MakeStale(Stale& s) {
  const HandleDb& h = s.mem.Handle();
  for (uint64_t v = 1; v <= 16; v++) ASSERT_FALSE(s.idx.Insert(h, s.entry, K(v), v, {}).second);
  const page::PageBuf before = s.mem.Page(s.entry);
  ASSERT_FALSE(s.idx.Insert(h, s.entry, K(17), 17, {}).second);
  s.foreign = readChainPage(h, s.entry, 9).first.next;
  ASSERT_NE(s.foreign, 0u);
  s.mem.Page(s.entry) = before;  // the statement rolled back
  uint32_t timeEntry = 0;
  Bytes e(12, 0);
  util::StoreBE64(e, 0, 1000);
  util::StoreBE32(e, 8, 99);
  ASSERT_FALSE(writeToNewIndexPage(h, timeEntry, e, 0).second);
  ASSERT_EQ(timeEntry, s.foreign + 1);
  // The same id, rewritten: a time chain page without an owner.
  page::PageBuf img = s.mem.Page(timeEntry);
  page::IndexHead(std::span<uint8_t>(img)).SetPageID(s.foreign);
  SetChainOwner(img, 0);
  s.mem.Page(s.foreign) = img;
}

TEST(CompositeDirectory, PageWithoutAnOwnerIsNotTrustedAsTheStartOfAWalk) {
  Stale s;
  ASSERT_NO_FATAL_FAILURE(MakeStale(s));
  const HandleDb& h = s.mem.Handle();
  const Error miss = s.idx.Find(h, s.entry, K(20), AnyPK).second;
  EXPECT_EQ(miss, ErrNotFound) << miss.Message();
  auto [got, ferr] = s.idx.Find(h, s.entry, K(16), 16);
  ASSERT_FALSE(ferr) << ferr.Message();
  EXPECT_EQ(util::LoadBE64(got, 0), 16u);
  const page::PageBuf foreign = s.mem.Page(s.foreign);
  for (uint64_t v : {20, 18}) {
    const Error err = s.idx.Insert(h, s.entry, K(v), v, {}).second;
    ASSERT_FALSE(err) << v << ": " << err.Message();
  }
  const Error derr = s.idx.Delete(h, s.entry, K(18), 18);
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_TRUE(s.mem.Page(s.foreign) == foreign) << "the other index's page was written";
  CompositeChainReport rep = CheckCompositeChain(h, s.entry);
  EXPECT_FALSE(rep.err) << rep.err.Message();
  EXPECT_TRUE(rep.ordered);
  EXPECT_EQ(rep.entries, 17u);
}

// A read in order starting at that page takes it for the chain's too.
TEST(CompositeDirectory, PageWithoutAnOwnerIsNotTrustedAsTheStartOfARead) {
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "descending" : "ascending");
    Stale s;
    ASSERT_NO_FATAL_FAILURE(MakeStale(s));
    for (uint64_t from : {20, 16}) {
      CompositeScan scan;
      const Bytes key = K(from);
      scan.prefix.assign(key.begin(), key.begin() + 8);
      scan.descending = desc;
      std::vector<uint64_t> ids;
      RangeResult r = s.idx.VisitPrefix(s.mem.Handle(), s.entry, scan, [&](ByteView, uint64_t id) {
        ids.push_back(id);
        return Error();
      });
      ASSERT_FALSE(r.err) << from << ": " << r.err.Message();
      EXPECT_TRUE(r.done);
      EXPECT_EQ(ids, from == 16 ? std::vector<uint64_t>{16} : std::vector<uint64_t>{}) << from;
    }
  }
}

}  // namespace
}  // namespace vorn::index
