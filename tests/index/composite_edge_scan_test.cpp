// Prefix reads of a composite chain at the edges of its keys: keys of all 0x00 and all
// 0xFF bytes, long runs of one key spanning many chain pages, prefixes that are empty, the
// whole key, longer than the key part, or reach into the bytes after its last whole word,
// read in batches both ways while entries come and go between the batches. Each batch is
// compared with a model (a sorted vector of (key, id)), for chains of the old form, of the
// holding-key form and of an earlier version (sorted within a page only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

using Pair = std::pair<Bytes, uint64_t>;

enum class Form { Old, Held, Unordered };

struct Case {
  const char* name;
  Form form;
  size_t keyLen;  // 200: whole words only; 204: 4 bytes after the last whole word
};

Bytes HoldingKey(uint64_t id) { return util::EncodeBE64(id ^ 0x5555); }
Bytes Held(ByteView key, uint64_t id) {
  Bytes k(key.begin(), key.end());
  const Bytes hk = HoldingKey(id);
  k.insert(k.end(), hk.begin(), hk.end());
  return k;
}

// Keys of 0x00 and 0xFF bytes only: v picks the first 16 bytes (few values, so each key
// repeats under many ids) and the 4 bytes after the last whole word, if any.
Bytes EdgeKey(uint64_t v, size_t len) {
  Bytes k(len, (v & 1) ? 0xFF : 0x00);
  for (size_t i = 1; i < 16; i++)
    if ((v >> (i % 3 + 1)) & 1) k[i] = static_cast<uint8_t>(~k[i]);
  if (len % 8 != 0)
    for (size_t i = len - len % 8; i < len; i++) k[i] = ((v >> 4) & 1) ? 0xFF : 0x00;
  return k;
}

TEST(CompositeEdgeScan, BatchesAgreeWithAModelAtTheEdgesOfKeys) {
  const Case cases[] = {
      {"old form", Form::Old, 200},
      {"old form, bytes past the last word", Form::Old, 204},
      {"holding-key form", Form::Held, 200},
      {"holding-key form, bytes past the last word", Form::Held, 204},
      {"earlier version's chain", Form::Unordered, 200},
      {"earlier version's chain, bytes past the last word", Form::Unordered, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const HandleDb& h = mem.Handle();
    auto idx = std::make_unique<CompositeHandler>();
    const bool held = c.form == Form::Held;
    const size_t words = c.keyLen - c.keyLen % 8;  // the bytes that order keys
    uint32_t entry = 0;
    std::vector<Pair> model;
    auto less = [&](const Pair& a, const Pair& b) {
      const int x = std::memcmp(a.first.data(), b.first.data(), words);
      return x != 0 ? x < 0 : a.second < b.second;
    };
    std::mt19937_64 rng(4242);
    uint64_t nextID = 1;
    if (c.form == Form::Unordered) {
      // Two pages written as earlier versions did: the one of higher keys first.
      uint32_t last = 0;
      for (uint64_t v : {1u, 0u}) {
        const Bytes key = EdgeKey(v, c.keyLen);
        const uint64_t id = nextID++;
        Bytes e = key;
        e.resize(c.keyLen + 8);
        util::StoreBE64(e, c.keyLen, id);
        auto [pid, err] = writeToNewIndexPage(h, entry, e, last, IndexTypeCompose);
        ASSERT_FALSE(err) << err.Message();
        last = pid;
        model.emplace_back(key, id);
      }
      ASSERT_FALSE(idx->Ordered(h, entry));
    }
    auto insert = [&]() {
      const Bytes key = EdgeKey(rng() % 32, c.keyLen);
      const uint64_t id = nextID++;
      Error err = held ? idx->HoldingKeyForm().Insert(h, entry, Held(key, id), id, {}).second
                       : idx->Insert(h, entry, key, id, {}).second;
      ASSERT_FALSE(err) << err.Message();
      model.emplace_back(key, id);
    };
    auto erase = [&]() {
      if (model.empty()) return;
      const size_t at = rng() % model.size();
      const Pair p = model[at];
      Error err = held ? idx->HoldingKeyForm().Delete(h, entry, Held(p.first, p.second), p.second)
                       : idx->Delete(h, entry, p.first, p.second);
      ASSERT_FALSE(err) << err.Message();
      model.erase(model.begin() + static_cast<long>(at));
    };
    auto step = [&]() {
      if (rng() % 100 < 60) {
        insert();
      } else {
        erase();
      }
    };
    for (int i = 0; i < 900; i++) ASSERT_NO_FATAL_FAILURE(step());

    for (int round = 0; round < 6; round++) {
      std::sort(model.begin(), model.end(), less);
      const Bytes some = model.empty() ? EdgeKey(0, c.keyLen) : model[rng() % model.size()].first;
      std::vector<Bytes> prefixes = {
          {},
          {0x00},
          {0xFF},
          Bytes(8, 0x00),
          Bytes(8, 0xFF),
          Bytes(some.begin(), some.begin() + 16),
          some,                                                 // the whole key
          Bytes(some.begin(), some.end() - 2),                  // into the last bytes
          Bytes(c.keyLen, 0xFF),                                // a key of 0xFF bytes only
          Bytes(c.keyLen + 1, 0x00),                            // longer than any key
      };
      for (const Bytes& prefix : prefixes) {
        for (bool desc : {false, true}) {
          SCOPED_TRACE(testing::Message() << "round " << round << ", prefix of " << prefix.size() << " bytes ("
                                          << int(prefix.empty() ? 0 : prefix[0]) << "), desc " << desc);
          CompositeScan scan{prefix, std::nullopt, desc, 0, held};
          std::optional<Pair> cursor;
          for (int batch = 0; batch < 10000; batch++) {
            scan.target = rng() % 4 == 0 ? 0 : 1 + rng() % 30;
            // What the model says this batch returns.
            std::sort(model.begin(), model.end(), less);
            std::vector<Pair> want;
            auto consider = [&](const Pair& p) {
              if (p.first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), p.first.begin())) return;
              if (cursor && (desc ? !less(p, *cursor) : !less(*cursor, p))) return;
              want.push_back(p);
            };
            if (!desc) {
              for (const Pair& p : model) consider(p);
            } else {
              for (auto it = model.rbegin(); it != model.rend(); ++it) consider(*it);
            }
            const bool last = scan.target == 0 || want.size() <= scan.target;
            if (!last) want.resize(scan.target);
            std::vector<Pair> got;
            RangeResult r = idx->VisitPrefix(h, entry, scan, [&](ByteView k, uint64_t id, ByteView hk) {
              if (held) {
                EXPECT_EQ(Bytes(hk.begin(), hk.end()), HoldingKey(id));
              }
              got.emplace_back(Bytes(k.begin(), k.end()), id);
              return Error();
            });
            ASSERT_FALSE(r.err) << r.err.Message();
            ASSERT_EQ(got, want) << "batch " << batch;
            if (r.done || got.empty()) {
              ASSERT_TRUE(last) << "batch " << batch << " ended the read early";
              break;
            }
            cursor = got.back();
            scan.after = got.back();
            // Entries come and go between batches, some next to the cursor.
            const int changes = static_cast<int>(rng() % 6);
            for (int i = 0; i < changes; i++) ASSERT_NO_FATAL_FAILURE(step());
            if (rng() % 3 == 0) {
              auto at = std::find_if(model.begin(), model.end(), [&](const Pair& p) { return p == *cursor; });
              if (at != model.end()) {
                const Pair p = *at;
                Error err = held ? idx->HoldingKeyForm().Delete(h, entry, Held(p.first, p.second), p.second)
                                 : idx->Delete(h, entry, p.first, p.second);
                ASSERT_FALSE(err) << err.Message();
                model.erase(at);
              }
            }
          }
        }
      }
      for (int i = 0; i < 300; i++) ASSERT_NO_FATAL_FAILURE(step());
      if (round % 2 == 1) idx = std::make_unique<CompositeHandler>();  // reopened
    }
    EXPECT_EQ(idx->Ordered(h, entry, held), c.form != Form::Unordered);
  }
}

}  // namespace
}  // namespace vorn::index
