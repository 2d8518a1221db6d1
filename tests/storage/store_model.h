// Shared by the store's durability tests: a model of a committed state, a deterministic
// workload of page changes, and the check that a file holds exactly a given state.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "storage/page_store.h"
#include "common/byte_order.h"
#include "tests/support/page_compare.h"
#include "tests/support/fault_fs.h"

namespace vorn::core::storetest {

using test::FaultFS;

inline const std::string kPath = "/db/store.vorn";

// What a committed state holds: the pages in use and their images, and the header
// fields the workload sets.
struct Model {
  std::map<uint32_t, page::PageBuf> pages;
  uint32_t tableCount = 0;
};

// A deterministic stream of changes: new pages, rewrites (some filling the whole page,
// some with UseSize 0) and frees.
class Workload {
 public:
  explicit Workload(uint64_t seed) : rng_(seed) {}

  void Round(PageStore& s, Model& m, int changes) {
    const page::HandleDb& h = s.Handle();
    for (int i = 0; i < changes; i++) {
      int what = static_cast<int>(rng_() % 10);
      if (what < 4 || m.pages.empty()) {
        uint32_t id = h.NewPage();
        m.pages[id] = image(id);
        ASSERT_FALSE(h.SavePage(id, m.pages[id]));
      } else if (what < 8) {
        auto it = std::next(m.pages.begin(), static_cast<long>(rng_() % m.pages.size()));
        it->second = image(it->first);
        ASSERT_FALSE(h.SavePage(it->first, it->second));
      } else {
        auto it = std::next(m.pages.begin(), static_cast<long>(rng_() % m.pages.size()));
        h.FreePage(it->first);
        m.pages.erase(it);
      }
    }
    m.tableCount++;
    s.Header().TableCount = m.tableCount;
  }

  // Rewrites every page in use below `end` with an image that fills the page: many
  // logged pages even in a packed log, whose small images and freed pages share pages.
  void RewriteAll(PageStore& s, Model& m, uint32_t end) {
    for (auto& [id, img] : m.pages) {
      if (id >= end) break;
      img = image(id, 0);
      ASSERT_FALSE(s.Handle().SavePage(id, img));
    }
  }

 private:
  // kind: 0 fills the page, 1 has UseSize 0, 2 and 3 a random UseSize; 4 = random.
  page::PageBuf image(uint32_t id, uint32_t kind = 4) {
    page::PageBuf b{};
    page::PageHdr hdr(b);
    hdr.SetType(page::DataIndex);
    hdr.SetPageID(id);
    if (kind == 4) kind = static_cast<uint32_t>(rng_() % 4);
    uint32_t use = kind == 0 ? page::PageSize : kind == 1 ? 0 : 40 + static_cast<uint32_t>(rng_() % 9000);
    hdr.SetUseSize(use);
    uint32_t end = use == 0 ? page::PageSize : use;
    for (uint32_t k = page::PageHdrSize; k < end; k++) b[k] = static_cast<uint8_t>(rng_());
    if (kind == 1) b[page::PageSize - 1] = 0;  // UseSize 0 and trailing zeros
    return b;
  }
  std::mt19937_64 rng_;
};

// Opens the file and checks it holds exactly `m`: every page in use reads back byte for
// byte, the free list is a chain of distinct pages that are not in use, counted right,
// and together with the pages in use it covers every allocated page.
inline void ExpectState(FaultFS& fs, const Model& m) {
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err) << err.Message();
  const HeaderPage& h = s->Header();
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(h.LastWALPage, 0u);
  EXPECT_EQ(h.TableCount, m.tableCount);
  page::PageBuf buf;
  for (const auto& [id, img] : m.pages) {
    ASSERT_FALSE(s->Handle().ReadPage(id, buf)) << "page " << id;
    ASSERT_TRUE(test::SameImage(buf, img)) << "page " << id << " differs";
  }
  // Trunks and their leaves: each sound, distinct and not in use.
  std::set<uint32_t> free;
  auto onList = [&](uint32_t id) {
    EXPECT_TRUE(free.insert(id).second) << "page on the free list twice: " << id;
    EXPECT_EQ(m.pages.count(id), 0u) << "page in use is on the free list: " << id;
  };
  for (uint32_t id = h.FreePageStart; id != 0;) {
    ASSERT_TRUE(id >= 2 && id < h.NextFreePage) << "free-list link " << id;
    ASSERT_EQ(free.count(id), 0u) << "free list loops at " << id;
    onList(id);
    ASSERT_FALSE(s->file().ReadPageDirect(id, buf));
    auto [t, terr] = ParseFreeTrunk(buf, id, h.NextFreePage);
    ASSERT_FALSE(terr) << terr.Message();
    for (uint32_t i = 0; i < t.count; i++) onList(t.Leaf(buf, i));
    id = t.link;
  }
  EXPECT_EQ(free.size(), h.FreePageCount);
  EXPECT_EQ(free.size() + m.pages.size(), h.NextFreePage - 2) << "pages leaked";
  ASSERT_FALSE(s->Close());
}

}  // namespace vorn::core::storetest
