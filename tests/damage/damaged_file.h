// A small database file with every index kind, and one run of a fixed workload over a
// damaged copy of it: shared by the table-driven damage test and the fuzz target.
//
// The file: table "Rows" (TS, Name, Age, Code) with a time, a primary, a string, a B+tree
// and a composite index, and kRows rows, each key unique, committed and closed on the
// in-memory FaultFS.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "rows/row_codec.h"
#include "rows/table_impl.h"
#include "tests/rows/table_fixture.h"
#include "tests/support/fault_fs.h"
#include "vorn/db.h"
#include "vorn/errors.h"

namespace vorn::test {

inline const std::string kDamagePath = "/damage/small.vorn";
inline constexpr int kRows = 12;
inline const std::vector<IndexDef> kEveryIndex = {kTime, kPrimary, kStr, kBTree, kCompose};

// Row i of the file; every key is unique.
inline Row SmallRow(int i) {
  return Row{1000 + 10 * static_cast<uint64_t>(i), "row" + std::to_string(i), static_cast<int16_t>(100 + i),
             5000 + i};
}

inline Options DamageOpts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  return o;
}

// The pristine file and what it holds.
struct SmallFile {
  std::vector<uint8_t> image;
  uint32_t pages = 0;  // pages after the header, page 1 included
  int rows = kRows;    // rows SmallRow(0 .. rows - 1)
};

// The file with `rows` rows (kRows for the small file; the fuzzing of larger structures
// asks for more, which the rows' keys leave unique up to 10,000).
inline SmallFile BuildSmallFile(int rows = kRows) {
  FaultFS fs;
  SmallFile f;
  auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
  if (err) return f;
  auto [t, terr] = db->CreateTable("Rows", RowFields());
  if (terr) return f;
  for (const IndexDef& d : kEveryIndex) {
    if (t->CreateIndex(d.name, d.kind, std::vector<uint8_t>{d.field})) return f;
  }
  for (int i = 0; i < rows; i++) {
    if (t->InsertRow(Values(SmallRow(i))).second) return f;
  }
  if (db->Close()) return f;
  f.rows = rows;
  f.image = fs.Contents(kDamagePath);
  f.pages = f.image.size() < 4096 ? 0 : static_cast<uint32_t>((f.image.size() - 4096) / page::PageSize);
  return f;
}

inline const SmallFile& TheSmallFile() {
  static const SmallFile f = BuildSmallFile();
  return f;
}

// A stored row (8-byte id, then the row bytes) read back as a Row, fields by position (a
// damaged field name renames a field, it does not lose it); nothing when it is too short,
// does not decode or lacks a field of the table's shape.
inline std::optional<Row> StoredAsRow(const core::TableState& state, ByteView stored) {
  if (stored.size() < 8) return std::nullopt;
  auto [vals, err] = core::deserializeRow(state, stored.subspan(8));
  if (err || vals.size() != 4) return std::nullopt;
  const auto* ts = std::get_if<uint64_t>(&vals[0].Value);
  const auto* name = std::get_if<Bytes>(&vals[1].Value);
  const auto* age = std::get_if<int16_t>(&vals[2].Value);
  const auto* code = std::get_if<int32_t>(&vals[3].Value);
  if (!ts || !name || !age || !code) return std::nullopt;
  return Row{*ts, std::string(name->begin(), std::find(name->begin(), name->end(), 0)), *age, *code};
}

// Applies a fuzz input's patches to img: each [offset: 4 bytes little-endian][length n:
// 1 byte][n bytes], n taken modulo 16 plus 1, the offset taken modulo the bytes from base
// to the image's end and counted from base.
inline void ApplyPatches(std::vector<uint8_t>& img, const uint8_t* data, size_t size, uint64_t base = 0) {
  if (img.size() <= base) return;
  for (size_t i = 0; i + 5 <= size;) {
    const uint32_t off = util::LoadLE32(ByteView(data + i, 4), 0);
    const size_t n = data[i + 4] % 16 + 1;
    i += 5;
    const uint64_t at = base + off % (img.size() - base);
    for (size_t k = 0; k < n && i < size && at + k < img.size(); k++, i++) img[at + k] = data[i];
  }
}

// What a run over a damaged image saw.
struct Outcome {
  Error openErr;          // the open's error, if it refused
  int correct = 0;        // lookups that returned exactly the expected row
  int reported = 0;       // lookups that failed with an error other than not found
  int notFound = 0;       // lookups of a stored key that answered not found
  std::vector<std::string> wrong;    // lookups that returned another row or missing fields
  std::vector<std::string> altered;  // the right row, with a value changed inside it
  bool tableGone = false;            // the table's record no longer names "Rows"
  uint64_t finalSize = 0;          // the file's size after the writes and the close
};

// Opens image on a fresh in-memory file system, looks every row (of `rows`; every step-th
// one) up through every index, then inserts, updates and deletes a row, commits and
// closes. Never fails the test itself: the caller judges the outcome.
inline Outcome RunOnImage(const std::vector<uint8_t>& image, int rows = kRows, int step = 1) {
  Outcome out;
  FaultFS fs;
  fs.SetContents(kDamagePath, image);
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    if (err) {
      out.openErr = err;
      out.finalSize = fs.Contents(kDamagePath).size();
      return out;
    }
    Table* t = db->GetTable("Rows");
    if (t == nullptr) {
      out.tableGone = true;
    } else {
      internal::TableImpl& impl = internal::TableImpl::Of(*t);
      for (int i = 0; i < rows; i += step) {
        const Row want = SmallRow(i);
        for (const IndexDef& d : kEveryIndex) {
          auto [stored, ferr] = impl.router.Find(d.name, KeyOf(d, want));
          if (ferr == ErrNotFound) {
            out.notFound++;
            continue;
          }
          if (ferr) {
            out.reported++;
            continue;
          }
          const std::optional<Row> decoded = StoredAsRow(impl.state, stored);
          const bool whole = decoded.has_value();
          const Row got = decoded.value_or(Row{});
          // The same row: the key it was looked up under, and its id or (an id damaged in
          // place) every value.
          const bool same = whole && KeyOf(d, got) == KeyOf(d, want) &&
                            (util::LoadBE64(stored, 0) == static_cast<uint64_t>(i) + 1 || got == want);
          if (same && got == want) {
            out.correct++;
            continue;
          }
          std::ostringstream os;
          os << d.name << " under the key of " << want << " gave " << got << (whole ? "" : " (fields missing)");
          (same ? out.altered : out.wrong).push_back(os.str());
        }
      }
      // Writes through damage either work or fail; they must stay inside the file.
      (void)t->InsertRow(Values(Row{900000, "new", 7, 7}));
      Row moved = SmallRow(1);
      moved.name = "moved";
      (void)t->UpdateRow(kBTree.name, KeyOf(kBTree, SmallRow(1)), Values(moved));
      (void)t->DeleteRow(kCompose.name, KeyOf(kCompose, SmallRow(2)));
      (void)db->Commit();
    }
    (void)db->Close();
  }
  out.finalSize = fs.Contents(kDamagePath).size();
  return out;
}

// The largest size a run may leave: the file's pages, plus the logs of a commit and the
// pages the writes may allocate.
inline uint64_t SizeBound(const SmallFile& f) { return f.image.size() + 64 * uint64_t{page::PageSize}; }

// A fuzz target's finding in a run over a damaged copy of f: a lookup that gave another row
// or one with fields missing, or a file grown past SizeBound. Printed, then abort().
inline void AbortOnFinding(const Outcome& o, const SmallFile& f) {
  if (!o.wrong.empty()) {
    std::fprintf(stderr, "wrong answer: %s\n", o.wrong.front().c_str());
    std::abort();
  }
  if (o.finalSize > SizeBound(f)) {
    std::fprintf(stderr, "file grew to %llu bytes\n", static_cast<unsigned long long>(o.finalSize));
    std::abort();
  }
}

}  // namespace vorn::test
