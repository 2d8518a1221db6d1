// libFuzzer target: byte patches over the small file of tests/damage caught with a
// commit's log pending (its commit point durable, none of its pages written home), then
// open (which recovers), every lookup through every index, a write, a commit and a close.
// Built and run by `make fuzz` beside the damaged-file target, never by `make test`.
//
// The pending commit renames row 3, deletes row 5 and adds row 12. Input: patches as for
// the damaged-file target ([offset: 4 bytes little-endian][length n: 1 byte][n bytes], n
// taken modulo 16 plus 1), over the whole file, header slots and log included.
//
// A finding is a crash or sanitizer report; a lookup that returns a row of neither state
// (another row, fields missing); an open that shows both states at once (a row only the
// state before the commit has beside one only the state after it has); or a file that
// grows past its pages and a commit's log. A lookup that finds nothing, or reports the
// damage, tells nothing about the state and is not judged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tests/damage/damaged_file.h"

namespace vorn::test {
namespace {

Row Renamed() {
  Row r = SmallRow(3);
  r.name = "renamed";
  return r;
}

// The rows of each state, by position in SmallRow's numbering (row 3 renamed after).
std::vector<Row> Before() {
  std::vector<Row> rows;
  for (int i = 0; i < kRows; i++) rows.push_back(SmallRow(i));
  return rows;
}
std::vector<Row> After() {
  std::vector<Row> rows;
  for (int i = 0; i < kRows; i++) {
    if (i == 5) continue;
    rows.push_back(i == 3 ? Renamed() : SmallRow(i));
  }
  rows.push_back(SmallRow(kRows));
  return rows;
}

// The small file with the commit above pending: made durable up to its commit point, then
// the power cut before any of its pages reached home.
std::vector<uint8_t> BuildPendingImage() {
  FaultFS fs;
  fs.SetContents(kDamagePath, TheSmallFile().image);
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    if (err) return {};
    Table* t = db->GetTable("Rows");
    if (t == nullptr || t->UpdateRow(kTime.name, KeyOf(kTime, SmallRow(3)), Values(Renamed())) ||
        t->DeleteRow(kTime.name, KeyOf(kTime, SmallRow(5))) || t->InsertRow(Values(SmallRow(kRows))).second ||
        db->Commit()) {
      return {};
    }
    fs.CrashAfter(0);  // the close writes nothing more
  }
  fs.PowerCut(0, FaultFS::Cut::DropAll);
  std::vector<uint8_t> img = fs.Contents(kDamagePath);
  // One of the two header slots must name the log (FirstWALPage), or nothing is pending.
  if (img.size() < 2 * 4096 || (util::LoadLE32(img, 56) == 0 && util::LoadLE32(img, 4096 + 56) == 0)) return {};
  // Undamaged, the open recovers the commit: the added row is there.
  FaultFS check;
  check.SetContents(kDamagePath, img);
  auto [db, err] = DB::Open(kDamagePath, DamageOpts(check));
  Table* t = err ? nullptr : db->GetTable("Rows");
  if (t == nullptr || internal::TableImpl::Of(*t).router.Find(kTime.name, KeyOf(kTime, SmallRow(kRows))).second) return {};
  return img;
}

const std::vector<uint8_t>& PendingImage() {
  static const std::vector<uint8_t> img = BuildPendingImage();
  return img;
}

// Which states a lookup's answer fits: bit 0 the state before the commit, bit 1 after.
int Fits(const IndexDef& d, const Row& got, ByteView key) {
  int fits = 0;
  static const std::vector<Row> states[2] = {Before(), After()};
  for (int s = 0; s < 2; s++) {
    for (const Row& r : states[s]) {
      if (KeyOf(d, r) == Bytes(key.begin(), key.end()) && r == got) fits |= 1 << s;
    }
  }
  return fits;
}

}  // namespace
}  // namespace vorn::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  using namespace vorn::test;
  const std::vector<uint8_t>& pristine = PendingImage();
  if (pristine.size() <= 4096) std::abort();
  std::vector<uint8_t> img = pristine;
  ApplyPatches(img, data, size);

  FaultFS fs;
  fs.SetContents(kDamagePath, img);
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    if (err) return 0;
    Table* t = db->GetTable("Rows");
    if (t == nullptr) return 0;
    internal::TableImpl& impl = internal::TableImpl::Of(*t);
    std::vector<Row> keys = Before();
    keys.push_back(Renamed());
    keys.push_back(SmallRow(kRows));
    int seen = 0;  // the states the answers so far fit only one of
    for (const Row& want : keys) {
      for (const IndexDef& d : kEveryIndex) {
        const Bytes key = KeyOf(d, want);
        auto [stored, ferr] = impl.router.Find(d.name, key);
        if (ferr) continue;
        const std::optional<Row> got = StoredAsRow(impl.state, stored);
        const int fits = got ? Fits(d, *got, key) : 0;
        if (fits == 0 || (fits != 3 && (seen | fits) == 3)) {
          std::ostringstream os;
          os << d.name << " under the key of " << want << " gave ";
          if (got) {
            os << *got;
          } else {
            os << "a row with fields missing";
          }
          std::fprintf(stderr, "%s: %s\n", fits == 0 ? "wrong answer" : "both states at once", os.str().c_str());
          std::abort();
        }
        if (fits != 3) seen |= fits;
      }
    }
    (void)t->InsertRow(Values(Row{900000, "new", 7, 7}));
    (void)db->Commit();
    (void)db->Close();
  }
  if (fs.Contents(kDamagePath).size() > pristine.size() + 64 * uint64_t{page::PageSize}) {
    std::fprintf(stderr, "file grew to %zu bytes\n", fs.Contents(kDamagePath).size());
    std::abort();
  }
  return 0;
}
