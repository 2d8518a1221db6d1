// The buffer pool over a fake disk that counts its reads.
#include "storage/buffer_pool.h"

#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>

namespace vorn::pool {
namespace {

struct FakeDisk {
  std::map<uint32_t, page::PageBuf> pages;
  int reads = 0;
  bool failReads = false;
  std::function<void()> duringRead;  // runs inside a disk read, before it returns

  std::unique_ptr<BufferPool> Pool(uint32_t capacity = 100) {
    return std::make_unique<BufferPool>(
        capacity,
        [this](uint32_t id, page::PageSpan b) -> Error {
          reads++;
          if (failReads) return Error::FromErrno(EIO);
          auto it = pages.find(id);
          if (it == pages.end()) return Error::FromErrno(EIO);
          std::copy(it->second.begin(), it->second.end(), b.begin());
          if (duringRead) duringRead();
          return Error();
        });
  }
};

page::PageBuf Filled(uint8_t v) {
  page::PageBuf b;
  b.fill(v);
  return b;
}

TEST(BufferPoolTest, DirtyPagesAreServedCountedOnceAndCollected) {
  FakeDisk d;
  d.pages[9] = Filled(1);
  auto p = d.Pool();
  p->WritePage(9, Filled(2));
  p->WritePage(9, Filled(3));
  EXPECT_EQ(p->DirtyCount(), 1u);
  page::PageBuf buf;
  ASSERT_FALSE(p->ReadPage(9, buf));
  EXPECT_EQ(buf, Filled(3)) << "a dirty page is read from memory, not from the file";
  EXPECT_EQ(d.reads, 0);
  auto dirty = p->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].PageID, 9u);
  EXPECT_EQ(*dirty[0].Image, Filled(3));
  EXPECT_EQ(p->DirtyCount(), 0u);
  EXPECT_TRUE(p->CollectDirty().empty());
  // Handed back clean, the buffer is served again without a disk read.
  p->ReturnClean(std::move(dirty));
  EXPECT_EQ(p->DirtyCount(), 0u);
  ASSERT_FALSE(p->ReadPage(9, buf));
  EXPECT_EQ(buf, Filled(3));
  EXPECT_EQ(d.reads, 0);
  EXPECT_TRUE(p->CollectDirty().empty());
}

// A commit's images are the pool's frames, lent: while the commit holds them the pool
// hands out other frames for new pages and reads (more than a chunk's worth) and never
// one of them; handed back (clean, dirty, or dropped as a failed commit's pending writes
// are) the pool serves the right bytes again, and a dropped frame is reused.
TEST(BufferPoolTest, LentFramesStayTheCommitsUntilHandedBack) {
  for (const char* back : {"clean", "dirty", "dropped"}) {
    SCOPED_TRACE(back);
    FakeDisk d;
    for (uint32_t id = 1000; id < 1400; id++) d.pages[id] = Filled(static_cast<uint8_t>(id));
    auto p = d.Pool(1000);
    for (uint32_t id = 2; id < 202; id++) p->WritePage(id, Filled(static_cast<uint8_t>(id)));
    auto lent = p->CollectDirty();
    ASSERT_EQ(lent.size(), 200u);
    // New pages and reads take frames meanwhile (400 + 400: past the first chunks).
    for (uint32_t id = 300; id < 700; id++) p->WritePage(id, Filled(0xEE));
    page::PageBuf buf;
    for (uint32_t id = 1000; id < 1400; id++) ASSERT_FALSE(p->ReadPage(id, buf));
    for (const DirtyPage& dp : lent) ASSERT_EQ(*dp.Image, Filled(static_cast<uint8_t>(dp.PageID))) << dp.PageID;
    const std::string how = back;
    if (how == "clean") {
      p->ReturnClean(std::move(lent));
    } else if (how == "dirty") {
      p->Redirty(std::move(lent));
    } else {
      for (uint32_t id = 2; id < 202; id++) d.pages[id] = Filled(static_cast<uint8_t>(id + 1));
      lent.clear();  // the frames go back to the pool's free ones
    }
    // The frames the commit held are the pool's again: more pages reuse them.
    for (uint32_t id = 700; id < 900; id++) p->WritePage(id, Filled(0xDD));
    for (uint32_t id = 2; id < 202; id++) {
      ASSERT_FALSE(p->ReadPage(id, buf));
      EXPECT_EQ(buf, Filled(static_cast<uint8_t>(how == "dropped" ? id + 1 : id))) << id;
    }
    for (uint32_t id = 300; id < 700; id++) {
      ASSERT_FALSE(p->ReadPage(id, buf));
      EXPECT_EQ(buf, Filled(0xEE)) << id;
    }
    EXPECT_EQ(p->DirtyCount(), how == "dirty" ? 800u : 600u);
  }
}

TEST(BufferPoolTest, ReadMissesGoToDiskOnceAndFailuresCacheNothing) {
  FakeDisk d;
  d.pages[4] = Filled(4);
  auto p = d.Pool();
  page::PageBuf buf;
  d.failReads = true;
  EXPECT_EQ(p->ReadPage(4, buf).Errno(), EIO);
  d.failReads = false;
  ASSERT_FALSE(p->ReadPage(4, buf));
  ASSERT_FALSE(p->ReadPage(4, buf));
  EXPECT_EQ(d.reads, 2) << "the failed read cached nothing; the good one was cached";
  EXPECT_EQ(buf, Filled(4));
  p->ClearAll();
  ASSERT_FALSE(p->ReadPage(4, buf));
  EXPECT_EQ(d.reads, 3);
}

TEST(BufferPoolTest, CleanCopyReadFromDiskNeverReplacesAPageStoredMeanwhile) {
  FakeDisk d;
  d.pages[5] = Filled(1);
  auto p = d.Pool();
  d.duringRead = [&] {
    d.duringRead = nullptr;
    p->WritePage(5, Filled(2));
  };
  page::PageBuf buf;
  ASSERT_FALSE(p->ReadPage(5, buf));
  EXPECT_EQ(buf, Filled(2));
  auto dirty = p->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u) << "the stored page is still dirty";
  EXPECT_EQ((*dirty[0].Image)[0], 2);
}

TEST(BufferPoolTest, ThresholdCallbackRunsAfterTheWriteIsStored) {
  FakeDisk d;
  auto p = d.Pool();
  int calls = 0;
  p->SetDirtyThreshold(3, [&] {
    calls++;
    page::PageBuf buf;
    ASSERT_FALSE(p->ReadPage(3, buf));  // the pool is usable from the callback
    EXPECT_EQ(buf, Filled(3));
    p->ReturnClean(p->CollectDirty());
  });
  for (uint8_t id = 1; id <= 3; id++) p->WritePage(id, Filled(id));
  EXPECT_EQ(calls, 1);
  p->WritePage(1, Filled(9));
  EXPECT_EQ(calls, 1);
}

TEST(BufferPoolTest, CleanPagesBeyondCapacityAreEvictedDirtyOnesStay) {
  FakeDisk d;
  for (uint32_t id = 1; id <= 10; id++) d.pages[id] = Filled(static_cast<uint8_t>(id));
  auto p = d.Pool(3);
  for (uint32_t id = 1; id <= 5; id++) p->WritePage(100 + id, Filled(0xD));
  page::PageBuf buf;
  for (uint32_t id = 1; id <= 10; id++) ASSERT_FALSE(p->ReadPage(id, buf));
  EXPECT_EQ(p->Len(), 5u + 3u);
  d.reads = 0;
  ASSERT_FALSE(p->ReadPage(10, buf));
  EXPECT_EQ(d.reads, 0) << "the newest clean page is kept";
  ASSERT_FALSE(p->ReadPage(1, buf));
  EXPECT_EQ(d.reads, 1) << "the oldest clean page was evicted";
  auto dirty = p->CollectDirty();
  EXPECT_EQ(dirty.size(), 5u) << "dirty pages were not evicted";
  p->ReturnClean(std::move(dirty));
  EXPECT_EQ(p->Len(), 3u) << "pages handed back clean count against the capacity";
}

// A pool that grows past its first chunks takes its next chunk from the one made and
// touched ahead on another thread: every frame of it holds its own page, the images stay
// apart across chunks, and a pool dropped while a chunk is being touched goes cleanly.
// Frames come from chunks made ahead, from the pool's frame region while it has room and
// from the heap past it (a small pool's region is its capacity and some 4,100 frames; its
// dirty pages may need more). Every view, hot word or entry, shows the page and its mark.
TEST(BufferPoolTest, FramesOfChunksMadeAheadHoldTheirPages) {
  FakeDisk d;
  struct Case {
    uint32_t capacity, pages;
  };
  for (const Case c : {Case{10000, 2000}, Case{10000, 6000}, Case{10000, 7000}, Case{10, 6000}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", pages " + std::to_string(c.pages));
    auto p = d.Pool(c.capacity);
    for (uint32_t id = 1; id <= c.pages; id++) {
      page::PageBuf b = Filled(static_cast<uint8_t>(id));
      util::StoreLE32(b, 100, id);
      util::StoreLE32(b, page::PageSize - 4, id);
      p->WritePage(id, b);
      p->MarkChecked(id, static_cast<uint8_t>(id % 251 + 1));
    }
    for (int round = 0; round < 2; round++) {
      for (uint32_t id = 1; id <= c.pages; id++) {
        auto [v, err] = p->ViewPage(id);
        ASSERT_FALSE(err);
        const page::ConstPageSpan img(v.data, page::PageSize);
        ASSERT_EQ(util::LoadLE32(img, 100), id);
        ASSERT_EQ(util::LoadLE32(img, page::PageSize - 4), id);
        ASSERT_EQ(img[7], static_cast<uint8_t>(id));
        ASSERT_EQ(v.checkedAs, static_cast<uint8_t>(id % 251 + 1)) << id;
      }
      // Written home and handed back clean in their own frames: the same views again.
      auto dirty = p->CollectDirty();
      for (auto& dp : dirty) d.pages[dp.PageID] = *dp.Image;
      p->ReturnClean(std::move(dirty));
      if (c.capacity < c.pages) break;  // the rest is evicted and read back unchecked
    }
  }
}

// Pages handed back, dirty or clean, never replace an entry the page got meanwhile.
// Pages read again while others stream through once stay cached: a scan bigger than the
// pool does not push out a hot page (a tree root, a chain head), and pages a commit just
// wrote are kept ahead of pages read once.
TEST(BufferPoolTest, HotPagesOutliveAScan) {
  FakeDisk d;
  for (uint32_t id = 1; id <= 400; id++) d.pages[id] = Filled(static_cast<uint8_t>(id));
  auto p = d.Pool(16);
  page::PageBuf buf;
  const uint32_t hot[] = {1, 2, 3};
  for (uint32_t h : hot) ASSERT_FALSE(p->ReadPage(h, buf));
  int hotMisses = 0;
  for (uint32_t id = 10; id <= 400; id++) {
    ASSERT_FALSE(p->ReadPage(id, buf));  // the scan: each page once
    for (uint32_t h : hot) {
      const int before = d.reads;
      ASSERT_FALSE(p->ReadPage(h, buf));
      hotMisses += d.reads - before;
      EXPECT_EQ(buf, Filled(static_cast<uint8_t>(h)));
    }
  }
  EXPECT_EQ(hotMisses, 0);
  EXPECT_LE(p->Len(), 16u);
  // A page a commit wrote comes back clean and outlives the next pages read once.
  p->WritePage(5, Filled(55));
  p->ReturnClean(p->CollectDirty());
  for (uint32_t id = 200; id < 210; id++) ASSERT_FALSE(p->ReadPage(id, buf));
  const int before = d.reads;
  ASSERT_FALSE(p->ReadPage(5, buf));
  EXPECT_EQ(d.reads, before);
  EXPECT_EQ(buf, Filled(55));
}

TEST(BufferPoolTest, HandingBackKeepsNewerImages) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "ReturnClean" : "Redirty");
    FakeDisk d;
    d.pages[3] = Filled(9);
    auto p = d.Pool();
    p->WritePage(1, Filled(1));
    p->WritePage(2, Filled(2));
    p->WritePage(3, Filled(3));
    auto collected = p->CollectDirty();
    p->WritePage(2, Filled(7));
    page::PageBuf buf;
    ASSERT_FALSE(p->ReadPage(3, buf));  // cached clean from the file meanwhile
    clean ? p->ReturnClean(std::move(collected)) : p->Redirty(std::move(collected));
    auto again = p->CollectDirty();
    std::map<uint32_t, uint8_t> got;
    for (const auto& dp : again) got[dp.PageID] = (*dp.Image)[0];
    std::map<uint32_t, uint8_t> want =
        clean ? std::map<uint32_t, uint8_t>{{2, 7}} : std::map<uint32_t, uint8_t>{{1, 1}, {2, 7}, {3, 3}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(p->Len(), clean ? 2u : 0u);
  }
}

TEST(BufferPoolTest, SnapshotRestoresEntryExactly) {
  FakeDisk d;
  d.pages[1] = Filled(1);
  auto p = d.Pool();
  page::PageBuf buf;
  ASSERT_FALSE(p->ReadPage(1, buf));                       // clean
  p->WritePage(2, Filled(2));                // dirty
  auto s1 = p->Take(1), s2 = p->Take(2), s3 = p->Take(3);  // 3 absent
  p->WritePage(1, Filled(8));
  p->WritePage(2, Filled(8));
  p->WritePage(3, Filled(8));
  p->Restore(std::move(s1));
  p->Restore(std::move(s2));
  p->Restore(std::move(s3));
  auto dirty = p->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].PageID, 2u);
  EXPECT_EQ((*dirty[0].Image)[0], 2);
  p->ReturnClean(std::move(dirty));
  ASSERT_FALSE(p->ReadPage(1, buf));
  EXPECT_EQ(buf, Filled(1));
  EXPECT_EQ(p->Len(), 2u);
}

// A checked mark belongs to one image: patches keep it, anything that replaces the image
// whole (a save, a fresh read from disk) clears it, and statement undo puts it back.
TEST(BufferPoolTest, CheckedMarkFollowsTheImage) {
  FakeDisk d;
  d.pages[1] = Filled(1);
  d.pages[2] = Filled(2);
  auto p = d.Pool(1);
  auto checked = [&](uint32_t id) { return p->ViewPage(id).first.checkedAs; };
  ASSERT_EQ(checked(1), 0);
  p->MarkChecked(1, 2);
  BufferPool::PatchUndo undo;
  auto [view, err] = p->Patch(1, 100, std::vector<uint8_t>(4, 7), &undo);
  ASSERT_FALSE(err);
  EXPECT_EQ(view.checkedAs, 2);
  EXPECT_EQ(view.data[101], 7);
  EXPECT_EQ(undo.old, std::vector<uint8_t>(4, 1));
  EXPECT_FALSE(undo.wasDirty);
  EXPECT_EQ(p->DirtyCount(), 1u);
  p->Unpatch(1, 100, undo.old, undo.wasDirty);
  EXPECT_EQ(p->DirtyCount(), 0u);
  EXPECT_EQ(p->ViewPage(1).first.data[101], 1);

  auto snap = p->Take(1, true);
  p->WritePage(1, Filled(5));
  EXPECT_EQ(checked(1), 0) << "an image saved whole starts unchecked";
  p->Restore(std::move(snap));
  EXPECT_EQ(checked(1), 2);

  // Capacity 1: reading page 2 evicts clean page 1, whose fresh copy is unchecked.
  EXPECT_EQ(checked(2), 0);
  EXPECT_EQ(checked(1), 0);
  EXPECT_EQ(d.reads, 3);
}

// A commit takes the dirty buffers and hands them back once written: the very buffer
// collected keeps its mark (the commit only stamps its checksum); a copy, or any buffer
// after a failed commit, starts unchecked.
TEST(BufferPoolTest, CheckedMarkSurvivesACommitOnlyWithItsBuffer) {
  FakeDisk d;
  auto p = d.Pool();
  auto checked = [&](uint32_t id) { return p->ViewPage(id).first.checkedAs; };
  for (uint32_t id : {1, 2, 3}) {
    p->WritePage(id, Filled(static_cast<uint8_t>(id)));
    p->MarkChecked(id, 0x90);
  }
  auto dirty = p->CollectDirty();
  ASSERT_EQ(dirty.size(), 3u);
  for (auto& dp : dirty) {
    if (dp.PageID == 2) dp.Image = std::make_unique<page::PageBuf>(*dp.Image);  // handed back as a copy
  }
  p->ReturnClean(std::move(dirty));
  EXPECT_EQ(checked(1), 0x90);
  EXPECT_EQ(checked(2), 0) << "another buffer than the one collected";
  EXPECT_EQ(checked(3), 0x90);

  // A failed commit: the pages go back dirty and unchecked, and a later hand-back of the
  // same buffers does not bring the old marks back.
  p->Patch(1, 100, std::vector<uint8_t>(4, 7), nullptr);
  auto again = p->CollectDirty();
  ASSERT_EQ(again.size(), 1u);
  p->Redirty(std::move(again));
  EXPECT_EQ(checked(1), 0);
  p->MarkChecked(1, 0x90);
  auto third = p->CollectDirty();
  p->WritePage(1, Filled(9));  // saved whole while the commit ran: that entry stands
  p->ReturnClean(std::move(third));
  EXPECT_EQ(checked(1), 0);
  EXPECT_EQ(p->ViewPage(1).first.data[0], 9);
}


// Random histories of a small pool (eviction all the time) against a model of every page:
// its image and checked mark, and whether it is dirty. A view must show the page's current
// image and mark at every step, whatever moved its image between frames and buffers (reads,
// saves, patches, commits handed back or failed, statement undo, drops, evictions); a clean
// page may also have been evicted and read again, unchecked.
TEST(BufferPoolTest, ViewsFollowEveryChangeOfAnEntry) {
  for (uint32_t seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    constexpr uint32_t kPages = 40;
    FakeDisk d;
    for (uint32_t id = 2; id < 2 + kPages; id++) d.pages[id] = Filled(static_cast<uint8_t>(id));
    auto p = d.Pool(6);
    struct Model {
      uint8_t fill = 0;
      uint8_t byte100 = 0;  // what a patch left at offset 100
      uint8_t mark = 0;
      bool dirty = false;
    };
    std::map<uint32_t, Model> m;
    for (uint32_t id = 2; id < 2 + kPages; id++) m[id] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id), 0, false};
    uint8_t next = 100;
    for (int step = 0; step < 1500; step++) {
      const uint32_t id = 2 + pick(kPages);
      Model& e = m[id];
      const uint32_t op = pick(100);
      if (op < 25) {
        p->WritePage(id, Filled(++next));
        e = {next, next, 0, true};
      } else if (op < 40) {
        const uint8_t v = ++next;
        ASSERT_FALSE(p->Patch(id, 100, std::vector<uint8_t>(1, v), nullptr).second);
        e.byte100 = v;
        e.dirty = true;
      } else if (op < 55) {
        const uint8_t k = static_cast<uint8_t>(1 + pick(200));
        ASSERT_FALSE(p->ViewPage(id).second);
        p->MarkChecked(id, k);
        e.mark = k;
      } else if (op < 62) {
        // A commit: written home, handed back clean in the buffers collected.
        auto dirty = p->CollectDirty();
        std::set<uint32_t> got, want;
        for (auto& dp : dirty) {
          d.pages[dp.PageID] = *dp.Image;
          ASSERT_TRUE(got.insert(dp.PageID).second) << "step " << step << ": page " << dp.PageID << " collected twice";
        }
        for (auto& [pid, me] : m)
          if (me.dirty) want.insert(pid);
        ASSERT_EQ(got, want) << "step " << step << ": the pages collected are the dirty ones";
        p->ReturnClean(std::move(dirty));
        for (auto& [pid, me] : m) me.dirty = false;
      } else if (op < 66) {
        // A commit that failed: back dirty, unchecked.
        auto dirty = p->CollectDirty();
        ASSERT_EQ(dirty.size(), static_cast<size_t>(std::count_if(m.begin(), m.end(), [](const auto& kv) {
                    return kv.second.dirty;
                  })));
        p->Redirty(std::move(dirty));
        for (auto& [pid, me] : m)
          if (me.dirty) me.mark = 0;
      } else if (op < 74) {
        // A statement that saves the page whole and is undone.
        const bool overwrite = pick(2) == 0;
        auto snap = p->Take(id, overwrite);
        p->WritePage(id, Filled(++next));
        ASSERT_EQ(p->ViewPage(id).first.data[0], next);
        p->Restore(std::move(snap));
      } else if (op < 78) {
        if (e.dirty) continue;  // dropping a dirty page would lose its save
        p->Drop(id);
        e.mark = 0;
      } else if (op < 84) {
        // A patch undone: the page is as it was, clean again when it was clean.
        BufferPool::PatchUndo undo;
        ASSERT_FALSE(p->Patch(id, 100, std::vector<uint8_t>(1, ++next), &undo).second);
        p->Unpatch(id, 100, undo.old, undo.wasDirty);
        if (!e.dirty) e.mark = p->ViewPage(id).first.checkedAs;  // read again if it was evicted
      } else if (op < 90) {
        // The lookup hint reads nothing and changes nothing, whatever it is given: ids
        // cached or not, out of range, and byte ranges past the page's end.
        const int reads = d.reads;
        const size_t len = p->Len(), dirtyCount = p->DirtyCount();
        const uint32_t hintID = pick(3) == 0 ? pick(3) + 1000 * pick(2) : id;
        p->ExpectView(hintID, pick(page::PageSize + 100), pick(2 * page::PageSize));
        p->ExpectView(hintID, page::PageSize - 1, UINT32_MAX);
        ASSERT_EQ(d.reads, reads) << "step " << step;
        ASSERT_EQ(p->Len(), len) << "step " << step;
        ASSERT_EQ(p->DirtyCount(), dirtyCount) << "step " << step;
      }
      // Every page, as a view shows it.
      for (auto& [pid, me] : m) {
        auto [view, err] = p->ViewPage(pid);
        ASSERT_FALSE(err) << "step " << step << " page " << pid;
        ASSERT_EQ(view.data[0], me.fill) << "step " << step << " page " << pid;
        ASSERT_EQ(view.data[100], me.byte100) << "step " << step << " page " << pid;
        if (!me.dirty && view.checkedAs == 0) me.mark = 0;  // evicted and read again
        ASSERT_EQ(view.checkedAs, me.mark) << "step " << step << " page " << pid << (me.dirty ? " dirty" : " clean");
      }
      ASSERT_EQ(p->DirtyCount(), static_cast<size_t>(std::count_if(m.begin(), m.end(), [](const auto& kv) {
                  return kv.second.dirty;
                })));
    }
  }
}

}  // namespace
}  // namespace vorn::pool
