// One damaged field at a time, over every header and catalog field, every page-header
// field and a sample of page bodies of a small file with every index kind: each case
// either opens and answers with exactly the stored rows, or reports the damage. None may
// return another row or a row with fields missing, and none may grow the file past its
// pages and a commit's log. Runs under the sanitizers with `make sanitize`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <string_view>

#include "common/byte_order.h"
#include "platform/crc32.h"
#include "storage/header_page.h"
#include "tests/damage/damaged_file.h"
#include "tests/support/scale.h"

namespace vorn::test {
namespace {

// How strictly a case is judged once the file opens.
enum class Judge {
  Exact,    // every lookup finds its row, unchanged, or reports damage
  NoWrong,  // a damaged name, flag, key or value can hide or change a row unnoticed until
            // pages carry checksums: lookups may answer "not found" or return the row with
            // a changed value, but never another row or one with fields missing
};

struct Field {
  std::string what;
  uint64_t at;  // byte offset in the file
  uint32_t width;
  Judge judge;
  bool header = false;  // in the header page (bytes 0..4095)
};

uint64_t PageAt(uint32_t id) { return 4096 + uint64_t{id - 1} * page::PageSize; }

uint64_t Load(const std::vector<uint8_t>& img, uint64_t at, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) v |= uint64_t{img[at + i]} << (8 * i);
  return v;
}

void Store(std::vector<uint8_t>& img, uint64_t at, uint32_t width, uint64_t v) {
  for (uint32_t i = 0; i < width; i++) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The values a field of this width is overwritten with: zero, one, all ones, its value
// plus and minus one, the top bit, and for 4-byte fields page ids in and past the file.
std::vector<uint64_t> ValuesFor(const Field& f, uint64_t orig, uint32_t pages) {
  const uint64_t ones = f.width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.width)) - 1;
  std::set<uint64_t> vs{0, 1, ones, (orig + 1) & ones, (orig - 1) & ones, uint64_t{1} << (8 * f.width - 1)};
  if (f.width == 4) {
    for (uint64_t id : {uint64_t{2}, uint64_t{pages / 2}, uint64_t{pages}, uint64_t{pages + 1}, uint64_t{0x7FFFFFFF}})
      vs.insert(id);
  }
  vs.erase(orig);
  return {vs.begin(), vs.end()};
}

std::vector<Field> Fields(const SmallFile& f) {
  const auto& img = f.image;
  std::vector<Field> out;
  auto add = [&](std::string what, uint64_t at, uint32_t width, Judge j, bool header = false) {
    out.push_back({std::move(what), at, width, j, header});
  };
  // Header page.
  const std::pair<const char*, std::pair<uint32_t, uint32_t>> header[] = {
      {"Magic", {0, 4}},          {"Version", {4, 4}},       {"PageSize", {8, 4}},
      {"NextFreePage", {12, 4}},  {"TablePage", {16, 4}},    {"TableCount", {20, 4}},
      {"CreateTime", {24, 8}},    {"ModifyTime", {32, 8}},   {"FreePageStart", {40, 4}},
      {"FreePageCount", {44, 4}}, {"GlobalFlags", {48, 8}},  {"FirstWALPage", {56, 4}},
      {"LastWALPage", {60, 4}},   {"NextTxnID", {64, 8}},    {"ExtConfig", {72, 1}},
      {"Comment", {328, 1}},      {"LogPages", {840, 4}},    {"LogChecksum", {844, 4}},
      {"HeaderChecksum", {848, 4}}, {"SlotFormat", {852, 4}}, {"SlotSequence", {856, 8}},
      {"reserved", {864, 1}},
  };
  // Each header field twice: as a torn slot would show it (its checksum no longer holds,
  // so the other slot is read), and resealed with a checksum that holds, so that the
  // value itself is what the open meets.
  for (const auto& [name, ow] : header) {
    add(std::string("header ") + name, ow.first, ow.second, Judge::Exact, true);
    add(std::string("header ") + name + " resealed", ow.first, ow.second, Judge::NoWrong, true);
  }

  // The table record and its schema area.
  const uint64_t cat = PageAt(static_cast<uint32_t>(Load(img, 16, 4)));
  const uint64_t rec = cat + 20;
  const std::pair<const char*, std::pair<uint32_t, uint32_t>> record[] = {
      {"Flag", {24, 1}},          {"FieldCount", {25, 1}},    {"ActiveFieldCount", {26, 1}},
      {"NextRowID", {27, 5}},     {"TotalRows", {32, 8}},     {"FirstHeap", {40, 4}},
      {"LastHeap", {44, 4}},      {"FirstData", {48, 4}},     {"LastData", {52, 4}},
      {"RowSize", {56, 2}},       {"FieldAllocateSize", {58, 2}}, {"IndexCount", {60, 1}},
      {"reserved", {61, 1}},      {"FirstIndexID", {64, 4}},  {"LastIndexID", {68, 4}},
      {"FirstOverflow", {72, 4}}, {"LastOverflow", {76, 4}},
  };
  add("table Name", rec, 1, Judge::NoWrong);
  for (const auto& [name, ow] : record) {
    // The absent flag drops the table as a delete would: nothing tells them apart.
    const Judge j = std::string_view(name) == "Flag" ? Judge::NoWrong : Judge::Exact;
    add(std::string("table ") + name, rec + ow.first, ow.second, j);
  }
  // Schema data: versions, counts, types, name lengths and ids; name bytes only rename.
  for (uint32_t i = 0; i < 40; i++) {
    const bool nameByte = (i >= 4 && i < 6) || (i >= 8 && i < 12) || (i >= 14 && i < 17) || (i >= 19 && i < 23);
    add("schema byte " + std::to_string(i), rec + 80 + i, 1, nameByte ? Judge::NoWrong : Judge::Exact);
  }
  add("schema link page", rec + 80 + Load(img, rec + 58, 2) - 6, 4, Judge::Exact);
  add("schema link offset", rec + 80 + Load(img, rec + 58, 2) - 2, 2, Judge::Exact);

  // The index catalog records.
  const uint64_t idx = PageAt(static_cast<uint32_t>(Load(img, rec + 64, 4)));
  const std::pair<const char*, std::pair<uint32_t, uint32_t>> index[] = {
      {"IndexType", {24, 1}}, {"FieldCnt", {25, 1}},   {"FieldIDs[0]", {26, 1}}, {"FieldIDs[1]", {27, 1}},
      {"FirstRowID high", {42, 2}}, {"EntryPage", {44, 4}}, {"PrevMetaID", {48, 4}}, {"NextMetaID", {52, 4}},
      {"Flag", {56, 1}},      {"FirstRowID low", {57, 3}},
  };
  for (uint32_t i = 0; i < kEveryIndex.size(); i++) {
    const uint64_t r = idx + 20 + 60 * i;
    add("index " + std::to_string(i) + " name", r, 1, Judge::NoWrong);
    for (const auto& [name, ow] : index) {
      const Judge j = std::string_view(name) == "Flag" ? Judge::NoWrong : Judge::Exact;
      add("index " + std::to_string(i) + " " + name, r + ow.first, ow.second, j);
    }
  }

  // Every page's header, and a sample of its body: after the first four data pages only
  // the last one is damaged.
  int dataPages = 0;
  for (uint32_t id = 2; id <= f.pages; id++) {
    const uint64_t p = PageAt(id);
    if (img[p] == page::DataIndex && ++dataPages > 4 && id != f.pages) continue;
    const std::string pg = "page " + std::to_string(id) + " (kind " + std::to_string(img[p]) + ") ";
    add(pg + "Type", p, 1, Judge::Exact);
    add(pg + "PageID", p + 4, 4, Judge::Exact);
    add(pg + "PrePage", p + 8, 4, Judge::Exact);
    add(pg + "NextPage", p + 12, 4, Judge::Exact);
    // A catalog page's UseSize can cut its last records off as if they never existed.
    const bool catalog = img[p] == page::TableIndex || img[p] == page::IndexMetaIndex;
    add(pg + "UseSize", p + 16, 4, catalog ? Judge::NoWrong : Judge::Exact);
    const uint32_t use = static_cast<uint32_t>(Load(img, p + 16, 4));
    if (img[p] == page::IndexDataIndex) {
      add(pg + "IndexType", p + 20, 1, Judge::Exact);
      add(pg + "owner high", p + 21, 1, Judge::Exact);
      add(pg + "EntryLen", p + 22, 2, Judge::Exact);
      add(pg + "Count", p + 24, 4, Judge::Exact);
      add(pg + "IsLeaf", p + 28, 1, Judge::Exact);
      add(pg + "owner low", p + 29, 3, Judge::Exact);
    } else if (img[p] == page::DataIndex) {
      add(pg + "slot count", p + 20, 4, Judge::Exact);
      add(pg + "smallest id", p + 24, 8, Judge::Exact);
      add(pg + "largest id", p + 32, 8, Judge::Exact);
    }
    // Bodies: keys, ids and values inside entries and rows can change unnoticed until
    // pages carry checksums; what is asked here is that no other row comes back.
    for (uint32_t off : {48u, use / 2, use - 1}) {
      if (off >= 20 && off < use && off < page::PageSize) add(pg + "body " + std::to_string(off), p + off, 1, Judge::NoWrong);
    }
  }
  return out;
}

// Recomputes the checksum of the slot at the start of img, as a writer that damaged a
// field knowingly would.
void Reseal(std::vector<uint8_t>& img) {
  std::span<uint8_t> slot(img.data(), 4096);
  util::StoreLE32(slot, core::HeaderChecksumOff, 0);
  util::StoreLE32(slot, core::HeaderChecksumOff, platform::Crc32(slot));
}

TEST(DamagedFile, EveryFieldOpensCorrectlyOrReportsDamage) {
  const SmallFile& f = TheSmallFile();
  ASSERT_FALSE(f.image.empty()) << "the small file could not be built";
  {
    Outcome clean = RunOnImage(f.image);
    ASSERT_FALSE(clean.openErr) << clean.openErr.Message();
    ASSERT_EQ(clean.correct, kRows * static_cast<int>(kEveryIndex.size()));
  }
  const std::vector<Field> fields = Fields(f);
  // Under the sanitizers (VORN_SCALE below 1) only every n-th case runs.
  const size_t stride = std::max<size_t>(1, static_cast<size_t>(1.0 / Scale(0.1)));
  size_t n = 0;
  std::vector<std::string> failures;
  for (const Field& fd : fields) {
    const uint64_t orig = Load(f.image, fd.at, fd.width);
    for (uint64_t v : ValuesFor(fd, orig, f.pages)) {
      if (n++ % stride != 0) continue;
      std::ostringstream what;
      what << fd.what << " = " << v;
      if (std::getenv("VORN_DAMAGE_TRACE")) std::cerr << what.str() << "\n";
      std::vector<uint8_t> img = f.image;
      Store(img, fd.at, fd.width, v);
      if (fd.what.ends_with(" resealed") && fd.what != "header HeaderChecksum resealed") Reseal(img);
      Outcome o = RunOnImage(img);
      std::string bad;
      if (o.openErr) {
        if (!(o.openErr.IsCorrupt() || o.openErr == ErrNotVornFile || o.openErr == ErrShortFile)) {
          bad = "refused without saying it is damaged: " + o.openErr.Message();
        }
      } else if (!o.wrong.empty()) {
        bad = o.wrong.front();
      } else if (fd.judge == Judge::Exact && o.tableGone) {
        bad = "the table is gone";
      } else if (fd.judge == Judge::Exact && o.notFound > 0) {
        bad = std::to_string(o.notFound) + " stored rows answered not found";
      } else if (fd.judge == Judge::Exact && !o.altered.empty()) {
        bad = o.altered.front();
      }
      if (bad.empty() && o.finalSize > SizeBound(f)) bad = "file grew to " + std::to_string(o.finalSize) + " bytes";
      if (!bad.empty()) failures.push_back(what.str() + ": " + bad + (fd.header ? " [header]" : ""));
    }
  }
  for (const std::string& s : failures) ADD_FAILURE() << s;
  std::cout << n << " cases, " << failures.size() << " failed\n";
}

}  // namespace
}  // namespace vorn::test
