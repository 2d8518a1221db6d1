// Prefix scans of a composite index against a model that orders keys as the chain does
// (docs/composite-index.md: whole 8-byte big-endian words, then the id; the bytes of a
// 12-byte slot after the first word take no part): keys that differ only past byte 8,
// bytes with the high bit set, negative integers, rows arriving out of time order, batches
// of more than 1,024 rows, writes between the steps of a scan, and a reopen. Also what a
// prefix scan reads: the chain pages around its prefix, not the whole chain.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "rows/table_impl.h"
#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

// A row of "Tags": TS (int64, the time index's key), Tag (12-byte dynamic slot), V (int32).
struct TagRow {
  uint64_t ts = 0;
  Bytes tag;  // 12 bytes
  int32_t v = 0;
  bool operator==(const TagRow&) const = default;
};

constexpr const char* kTagIdx = "idx_Tag";
constexpr const char* kVIdx = "idx_V";

// The key part a composite entry keeps for the index, and the chain's order key of it.
Bytes KeyPart(const char* idx, const TagRow& r) {
  if (std::string(idx) == kTagIdx) return r.tag;
  Bytes k(8, 0);
  util::StoreBE32(k, 0, static_cast<uint32_t>(r.v));
  return k;
}
uint64_t FirstWord(const Bytes& keyPart) { return util::LoadBE64(keyPart, 0); }

class CompositeScan : public TableDB {
 protected:
  std::mt19937_64 rng{77};
  std::map<uint64_t, TagRow> model;  // by id
  std::set<uint64_t> usedTs;
  bool edgeTags = false;  // tags of 0x00 and 0xFF bytes only, few of them (EdgeTag)

  static Bytes EdgeTag(uint64_t i) {
    static const std::pair<uint8_t, uint8_t> kWords[] = {{0x00, 0x00}, {0xFF, 0xFF}, {0xFF, 0x00},
                                                         {0x00, 0xFF}, {0xFF, 0xFF}, {0x00, 0x00}};
    const auto [first, rest] = kWords[i % std::size(kWords)];
    Bytes t(12, rest);
    std::fill(t.begin(), t.begin() + 8, first);
    if (i % std::size(kWords) >= 4) t[7] = static_cast<uint8_t>(~first);  // one byte off the edge
    return t;
  }

  uint64_t Pick(uint64_t n) { return rng() % n; }

  void MakeTags() {
    const std::vector<FieldInfo> fields{{FieldType_8byte, "TS"}, {FieldType_Dynamicbyte, "Tag"}, {FieldType_4byte, "V"}};
    auto [t, err] = db_->CreateTable("Tags", fields);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex(kTagIdx, IndexTypeCompose, {1}));
    ASSERT_FALSE(t->CreateIndex(kVIdx, IndexTypeCompose, {2}));
  }
  Table* Tags() { return db_->GetTable("Tags"); }

  TagRow RandomRow() {
    TagRow r;
    do {
      r.ts = 1000 + Pick(1'000'000);  // any order of arrival: most rows are late
    } while (usedTs.count(r.ts));
    r.tag.assign(12, 0);
    if (edgeTags) {
      r.tag = EdgeTag(Pick(6));
      r.v = Pick(2) == 0 ? INT32_MIN : INT32_MAX;
      return r;
    }
    static const uint8_t kBytes[] = {0x00, 0x01, 0x41, 0x7F, 0x80, 0xFE, 0xFF};
    switch (Pick(4)) {
      case 0:
      case 1: {  // one shared first word: keys differ only past byte 8
        const std::string w = "sensor-0";
        std::copy(w.begin(), w.end(), r.tag.begin());
        for (int i = 8; i < 12; i++) r.tag[i] = kBytes[Pick(std::size(kBytes))];
        break;
      }
      case 2:  // high-bit and zero bytes in the first word
        for (int i = 0; i < 12; i++) r.tag[i] = kBytes[Pick(std::size(kBytes))];
        r.tag[0] = kBytes[Pick(3) + 4];
        break;
      default:  // a short tag, zero-padded
        r.tag[0] = static_cast<uint8_t>('a' + Pick(3));
        r.tag[1] = static_cast<uint8_t>('a' + Pick(3));
    }
    static const int32_t kV[] = {0, 1, -1, 5, -5, 65536, -65536, INT32_MIN, INT32_MAX};
    r.v = Pick(2) == 0 ? kV[Pick(std::size(kV))] : static_cast<int32_t>(Pick(400)) - 200;
    return r;
  }
  void Add() {
    TagRow r = RandomRow();
    auto [id, err] = Tags()->InsertRow({{"TS", r.ts}, {"Tag", r.tag}, {"V", r.v}});
    ASSERT_FALSE(err) << err.Message();
    model[id] = r;
    usedTs.insert(r.ts);
  }
  void Remove() {
    if (model.empty()) return;
    auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(Pick(model.size())));
    ASSERT_FALSE(Tags()->DeleteRow("idx_Ts", Key(it->second.ts)));
    usedTs.erase(it->second.ts);
    model.erase(it);
  }

  struct Query {
    const char* idx;
    Bytes prefix;
    bool desc;
    uint64_t limit;
  };
  Query RandomQuery() {
    Query q{Pick(2) == 0 ? kTagIdx : kVIdx, {}, Pick(2) == 1, Pick(3) == 0 ? 1 + Pick(1500) : 0};
    Bytes k = model.empty() ? Bytes(12, 0) : KeyPart(q.idx, std::next(model.begin(), static_cast<std::ptrdiff_t>(Pick(model.size())))->second);
    const size_t most = q.idx == std::string(kTagIdx) ? 12 : 4;
    size_t n = Pick(most + 1);
    if (Pick(4) == 0) n = std::min<size_t>(most, 9 + Pick(4));  // past the first word
    q.prefix.assign(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(std::min(n, k.size())));
    return q;
  }
  static std::string Describe(const Query& q) {
    return std::string(q.idx) + (q.desc ? " desc" : " asc") + " prefix " + std::to_string(q.prefix.size()) + " limit " +
           std::to_string(q.limit);
  }

  // The chain's order of an index's rows: (first word, id) for the tag; the int's padded
  // word for V (one whole word, so the same as its bytes).
  using Ordered = std::pair<uint64_t, uint64_t>;
  Ordered OrderOf(const char* idx, uint64_t id, const TagRow& r) { return {FirstWord(KeyPart(idx, r)), id}; }

  std::vector<std::pair<uint64_t, TagRow>> Expected(const Query& q, const std::map<uint64_t, TagRow>& rows) {
    std::vector<std::pair<Ordered, std::pair<uint64_t, TagRow>>> all;
    for (const auto& [id, r] : rows) {
      Bytes k = KeyPart(q.idx, r);
      if (!std::equal(q.prefix.begin(), q.prefix.end(), k.begin())) continue;
      all.push_back({OrderOf(q.idx, id, r), {id, r}});
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (q.desc) std::reverse(all.begin(), all.end());
    std::vector<std::pair<uint64_t, TagRow>> out;
    for (auto& [o, row] : all) {
      if (q.limit != 0 && out.size() == q.limit) break;
      out.push_back(row);
    }
    return out;
  }
  RowScan Start(const Query& q) {
    RowScan s = Tags()->Scan(q.idx);
    s.Prefix(Key::Raw(q.prefix)).Descending(q.desc).Limit(q.limit);
    return s;
  }
  static TagRow Decode(const RowView& v) {
    TagRow r;
    r.ts = v.Uint(0);
    ByteView t = v.Raw(1);
    r.tag.assign(t.begin(), t.end());
    r.v = static_cast<int32_t>(v.Int(2));
    return r;
  }

  void CheckWritesBetweenSteps(int rounds);

  void CheckMany(int n) {
    for (int i = 0; i < n; i++) {
      Query q = RandomQuery();
      std::vector<std::pair<uint64_t, TagRow>> got;
      RowScan s = Start(q);
      for (const RowView& v : s) got.emplace_back(v.ID(), Decode(v));
      ASSERT_FALSE(s.Err()) << Describe(q) << ": " << s.Err().Message();
      ASSERT_EQ(got, Expected(q, model)) << Describe(q);
    }
  }
};

TEST_F(CompositeScan, AgreesWithTheChainsOrderBeforeAndAfterReopen) {
  ASSERT_NO_FATAL_FAILURE(MakeTags());
  for (int i = 0; i < 3000; i++) ASSERT_NO_FATAL_FAILURE(Add());
  for (int i = 0; i < 300; i++) ASSERT_NO_FATAL_FAILURE(Remove());
  // The shared first word holds about half of the rows: more than one batch.
  Query shared{kTagIdx, Bytes{'s', 'e', 'n', 's'}, false, 0};
  ASSERT_GT(Expected(shared, model).size(), 1024u);
  ASSERT_NO_FATAL_FAILURE(CheckMany(60));
  Reopen();
  ASSERT_NO_FATAL_FAILURE(CheckMany(60));
}

// Inserts and deletes between the steps: never a row twice or out of the chain's order,
// never a row the table did not hold, and every row that lived throughout and lies before
// the last one returned is returned.
TEST_F(CompositeScan, WritesBetweenStepsNeitherRepeatNorSkip) {
  ASSERT_NO_FATAL_FAILURE(MakeTags());
  for (int i = 0; i < 2500; i++) ASSERT_NO_FATAL_FAILURE(Add());
  ASSERT_NO_FATAL_FAILURE(CheckWritesBetweenSteps(30));
}

// Keys of 0x00 and 0xFF bytes only, few of them: runs of one key over many chain pages and
// across batches; prefixes that are empty, the whole key, or all 0x00 or 0xFF.
TEST_F(CompositeScan, EdgeKeysAcrossBatchesAndPages) {
  ASSERT_NO_FATAL_FAILURE(MakeTags());
  edgeTags = true;
  for (int i = 0; i < 1500; i++) ASSERT_NO_FATAL_FAILURE(Add());
  for (int i = 0; i < 200; i++) ASSERT_NO_FATAL_FAILURE(Remove());
  std::vector<Bytes> prefixes = {{}, {0x00}, {0xFF}, Bytes(8, 0xFF), Bytes(8, 0x00), Bytes(12, 0xFF), Bytes(12, 0x00)};
  for (uint64_t i = 0; i < 6; i++) prefixes.push_back(EdgeTag(i));
  for (int pass = 0; pass < 2; pass++) {
    for (const Bytes& prefix : prefixes) {
      for (bool desc : {false, true}) {
        for (uint64_t limit : {0u, 1u, 1025u}) {
          for (const char* idx : {kTagIdx, kVIdx}) {
            Query q{idx, prefix, desc, limit};
            if (std::string(idx) == kVIdx && prefix.size() > 4) continue;
            std::vector<std::pair<uint64_t, TagRow>> got;
            RowScan s = Start(q);
            for (const RowView& v : s) got.emplace_back(v.ID(), Decode(v));
            ASSERT_FALSE(s.Err()) << Describe(q) << ": " << s.Err().Message();
            ASSERT_EQ(got, Expected(q, model)) << Describe(q);
          }
        }
      }
    }
    Reopen();
  }
  ASSERT_NO_FATAL_FAILURE(CheckWritesBetweenSteps(8));
}

void CompositeScan::CheckWritesBetweenSteps(int rounds) {
  std::map<uint64_t, TagRow> ever = model;
  for (int round = 0; round < rounds; round++) {
    Query q = RandomQuery();
    std::map<uint64_t, TagRow> before = model;
    std::vector<Ordered> seen;
    RowScan s = Start(q);
    for (const RowView& v : s) {
      ASSERT_TRUE(ever.count(v.ID())) << Describe(q) << ": unknown row " << v.ID();
      const TagRow r = Decode(v);
      ASSERT_EQ(ever[v.ID()], r) << Describe(q);
      seen.push_back(OrderOf(q.idx, v.ID(), r));
      if (seen.size() >= 2) {
        const Ordered& a = seen[seen.size() - 2];
        ASSERT_TRUE(q.desc ? seen.back() < a : a < seen.back()) << Describe(q) << ": out of order or repeated";
      }
      if (Pick(5) == 0) {
        for (int k = 0; k < 6; k++) {
          if (Pick(2) == 0) {
            ASSERT_NO_FATAL_FAILURE(Add());
            ever.insert(*std::prev(model.end()));
          } else {
            ASSERT_NO_FATAL_FAILURE(Remove());
          }
        }
      }
    }
    ASSERT_FALSE(s.Err()) << Describe(q) << ": " << s.Err().Message();
    std::set<uint64_t> got;
    for (const Ordered& o : seen) got.insert(o.second);
    std::map<uint64_t, TagRow> throughout;
    for (const auto& [id, r] : before)
      if (model.count(id)) throughout[id] = r;
    Query all = q;
    all.limit = 0;
    for (const auto& [id, r] : Expected(all, throughout)) {
      const Ordered at = OrderOf(q.idx, id, r);
      const bool passed = q.limit == 0 || seen.size() < q.limit || (q.desc ? !(at < seen.back()) : !(seen.back() < at));
      if (passed) {
        EXPECT_TRUE(got.count(id)) << Describe(q) << ": skipped row " << id;
      }
    }
  }
}

// A prefix scan reads the chain pages around its prefix from the chain's directory, not
// the whole chain (which every batch read before).
TEST_F(CompositeScan, PrefixScanReadsFewChainPages) {
  ASSERT_NE(MakeTable({kTime, kCompose}), nullptr);
  std::mt19937 r(5);
  for (int i = 0; i < 30000; i++) Insert({uint64_t(i + 1), "c", 0, static_cast<int32_t>(r() % (1 << 24))});
  // Scans read through the table's handle, lookups through the router's.
  int chainReads = 0;
  for (page::HandleDb* h : {&TableImpl::Of(*T()).state.handle,
                            &const_cast<page::HandleDb&>(TableImpl::Of(*T()).router.Handle())}) {
    auto isChain = [](const uint8_t* p) {
      return p[0] == page::IndexDataIndex &&
             page::ConstIndexHead(std::span<const uint8_t>(p, page::PageSize)).IndexType() == IndexTypeCompose;
    };
    auto read = h->ReadPage;
    auto view = h->ViewPage;
    h->ReadPage = [&chainReads, isChain, read](uint32_t id, page::PageSpan b) {
      Error e = read(id, b);
      if (!e && isChain(b.data())) chainReads++;
      return e;
    };
    h->ViewPage = [&chainReads, isChain, view](uint32_t id) {
      auto v = view(id);
      if (!v.second && isChain(v.first.data)) chainReads++;
      return v;
    };
  }
  // 30,000 entries of 16 bytes: about 45 chain pages. A 2-byte prefix covers about 117
  // rows, a 3-byte one a row or none.
  for (size_t len : {2, 3}) {
    for (bool desc : {false, true}) {
      const Bytes prefix = Bytes{0x00, 0x3A, 0x07}.size() >= len ? Bytes{0x00, 0x3A, 0x07} : Bytes{};
      chainReads = 0;
      size_t n = 0;
      RowScan s = T()->Scan(kCompose.name);
      s.Prefix(Key::Raw(ByteView(prefix).first(len))).Descending(desc);
      for (const RowView& v : s) {
        EXPECT_EQ(v.Raw(3)[1], 0x3A);
        n++;
      }
      ASSERT_FALSE(s.Err()) << s.Err().Message();
      if (len == 2) {
        EXPECT_GT(n, 50u);
      }
      EXPECT_LE(chainReads, 8) << "prefix " << len << (desc ? " desc" : " asc") << ", " << n << " rows";
    }
  }
}

}  // namespace
}  // namespace vorn::test
