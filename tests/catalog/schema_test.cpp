#include "catalog/schema.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::core {
namespace {

using test::MemHandle;

// A page of the given kind holding `data` at `offset`, with a continuation link at
// offset + seg - 6 (clamped like the reader's) naming (next, nextOff).
void PutSegment(MemHandle& mem, uint32_t id, page::PageType type, uint16_t offset, uint16_t seg,
                const Bytes& data, uint32_t next = 0, uint16_t nextOff = 0) {
  page::PageBuf buf{};
  if (mem.Has(id)) buf = mem.Page(id);
  page::PageHdr hdr(buf);
  hdr.SetType(type);
  hdr.SetPageID(id);
  hdr.SetUseSize(page::PageSize);
  std::copy(data.begin(), data.end(), buf.begin() + offset);
  uint32_t link = std::min<uint32_t>(offset + seg - 6, page::PageSize - 6);
  util::StoreLE32(buf, link, next);
  util::StoreLE16(buf, link + 4, nextOff);
  mem.Handle().SavePage(id, buf);
}

const std::vector<FieldInfo> kFields = {{4, "TS"}, {6, "Name"}, {2, "Age"}};
const std::vector<SchemaVersion> kVersions = {{1, {0, 1, 2}}, {2, {2, 0}}};

TEST(Schema, RoundTripsThroughOneSegment) {
  MemHandle mem;
  Bytes data = encodeSchema(1, kFields, kVersions);
  PutSegment(mem, 2, page::TableIndex, 100, 256, data);
  SchemaResult s = readSchema(mem.Handle(), 2, 100, 256);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.activeVersion, 1);
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[1].FieldName, "Name");
  EXPECT_EQ(s.fields[1].FieldType, 6);
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(s.versions[1].FieldIndices, (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(s.offset.PageID, 2u);
  EXPECT_EQ(s.offset.StartOffset, 100 + 256 - 6);
}

TEST(Schema, ParsesTruncatedData) {
  // Fewer than 2 bytes: nothing.
  for (Bytes d : {Bytes{}, Bytes{7}}) {
    SchemaResult s = parseSchema(d);
    EXPECT_EQ(s.activeVersion, 0);
    EXPECT_TRUE(s.fields.empty());
    EXPECT_TRUE(s.versions.empty());
  }
  // A version announcing 5 ids that ends after 3 keeps 5 zero ids.
  SchemaResult s = parseSchema(Bytes{1, 1, 4, 2, 'T', 'S', 1, 1, 5, 0, 0, 0});
  ASSERT_EQ(s.versions.size(), 1u);
  EXPECT_EQ(s.versions[0].FieldIndices, std::vector<uint8_t>(5, 0));
  // A name running past the end stops the field list.
  s = parseSchema(Bytes{1, 2, 4, 2, 'T', 'S', 4, 9, 'x'});
  EXPECT_EQ(s.fields.size(), 1u);
  EXPECT_TRUE(s.versions.empty());
}

TEST(Schema, FollowsContinuationsIntoHeapPages) {
  MemHandle mem;
  Bytes data = encodeSchema(1, kFields, kVersions);
  // Segments of 20 bytes (14 of data): the first in the catalog page, the rest in heap
  // pages 3, 4, ... at offset 500, each linked from the one before.
  const uint16_t seg = 20, chunk = seg - 6;
  uint32_t page = 2;
  uint16_t off = 100;
  for (size_t at = 0; at < data.size(); at += chunk) {
    Bytes part(data.begin() + at, data.begin() + std::min(data.size(), at + chunk));
    bool last = at + chunk >= data.size();
    PutSegment(mem, page, page == 2 ? page::TableIndex : page::HeapIndex, off, seg, part, last ? 0 : page + 1,
               500);
    page++;
    off = 500;
  }
  ASSERT_GE(page, 4u);
  SchemaResult s = readSchema(mem.Handle(), 2, 100, seg);
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[2].FieldName, "Age");
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(s.versions[1].FieldIndices, (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(s.offset.PageID, page - 1);
}

TEST(Schema, BadContinuationsAreErrors) {
  Bytes data = encodeSchema(1, kFields, kVersions);
  struct Case {
    const char* name;
    uint32_t next;
    uint16_t nextOff;
    bool corrupt;  // false: the read error is passed up
  } cases[] = {
      {"unreadable page", 9, 300, false},       {"loop back to itself", 2, 100, true},
      {"not a heap page", 4, 300, true},        {"offset at the page end", 3, 16380, true},
      {"offset inside the header", 3, 4, true},
  };
  for (const Case& c : cases) {
    MemHandle mem;
    PutSegment(mem, 2, page::TableIndex, 100, 256, data, c.next, c.nextOff);
    PutSegment(mem, 3, page::HeapIndex, 300, 256, {});
    PutSegment(mem, 4, page::DataIndex, 300, 256, {});
    SchemaResult s = readSchema(mem.Handle(), 2, 100, 256);
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_EQ(s.err.IsCorrupt(), c.corrupt) << c.name << ": " << s.err.Message();
  }
}

TEST(Schema, LoopThroughHeapPagesEnds) {
  MemHandle mem;
  PutSegment(mem, 2, page::TableIndex, 100, 256, {1, 1}, 3, 300);
  PutSegment(mem, 3, page::HeapIndex, 300, 256, {}, 4, 300);
  PutSegment(mem, 4, page::HeapIndex, 300, 256, {}, 3, 300);
  SchemaResult s = readSchema(mem.Handle(), 2, 100, 256);
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err.IsCorrupt());
}

// A chain that never loops but runs through two heap pages at every sixth offset (its
// links side by side): reading stops once the data holds the longest schema there can be
// (131,073 bytes, 525 segments of 256, where the chain has over 5,000), and the schema at
// its start is read as written.
TEST(Schema, LongChainIsReadOnlyAsFarAsASchemaReaches) {
  MemHandle mem;
  const Bytes data = encodeSchema(1, kFields, kVersions);
  const uint16_t seg = 256;
  PutSegment(mem, 2, page::TableIndex, 100, seg, data, 3, 20);
  PutSegment(mem, 3, page::HeapIndex, 20, seg, {});
  PutSegment(mem, 4, page::HeapIndex, 20, seg, {});
  // Page 3 at offset o links to page 4 at o, page 4 at o to page 3 at o + 6.
  uint32_t segments = 1;
  for (uint32_t o = 20; o + seg <= page::PageSize; o += 6, segments += 2) {
    const uint32_t link = o + seg - 6;
    util::StoreLE32(mem.Page(3), link, 4);
    util::StoreLE16(mem.Page(3), link + 4, static_cast<uint16_t>(o));
    util::StoreLE32(mem.Page(4), link, o + 6 + seg <= page::PageSize ? 3 : 0);
    util::StoreLE16(mem.Page(4), link + 4, static_cast<uint16_t>(o + 6));
  }
  ASSERT_GT(segments, 5000u);
  const int reads = mem.reads;
  SchemaResult s = readSchema(mem.Handle(), 2, 100, seg);
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_LE(mem.reads - reads, 131073 / (seg - 6) + 2);
  EXPECT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.versions.size(), 2u);
}

TEST(Schema, SegmentReachingPastThePageEndsAtItsLastBytes) {
  MemHandle mem;
  Bytes data = encodeSchema(1, kFields, kVersions);
  // The catalog's oversized case: an area of 16384 bytes at offset 100.
  PutSegment(mem, 2, page::TableIndex, 100, 16384, data);
  SchemaResult s = readSchema(mem.Handle(), 2, 100, 16384);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.offset.StartOffset, page::PageSize - 6);
}

}  // namespace
}  // namespace vorn::core
