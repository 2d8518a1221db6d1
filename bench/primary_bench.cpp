// vorn-bench --primary [--rows N] [--reps R]: the primary index at scale, Vorn and SQLite in
// the same run.
//
//   1. file size: N rows (default 1M) of the demo's shape (TS 8, Name 32, Age 2 bytes)
//      under a primary index, against the same rows under a time index (goal: at most 1.3x);
//   2. primary lookups, updates and deletes by key at 200k rows, rows per second;
//   3. secondary lookups (by Name) at 200k rows, 2 % of the rows arriving late (out of
//      time order) into a time-indexed table;
//   4. a sliding window over N rows under a primary index, alone and with a secondary index
//      on Name: 200,000 turns (insert the newest row, delete the oldest through the primary
//      index, a commit every 10,000), turns per second and the file size before and after.
// Rates are the median of R runs (default 3) with their spread (min..max); the window runs
// once per engine and variant (--window-only: the window alone, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn/db.h"
#include "common/byte_order.h"

namespace vorn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A name that looks random but is reproducible. 7919 shares no factor with 1000003, so the names
// of keys 1 to 1000002 are all different, and key i + 1000003 gets the name of key i again. Key 1
// gives "user-7919"; key 127 gives 1005713 % 1000003, "user-5710". The text is at most 12 bytes,
// and the rest of the 32 stays zero.
Bytes NameOf(uint64_t i) {
  Bytes b(32, 0);
  const std::string s = "user-" + std::to_string(i * 7919 % 1000003);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}
// The TS value as the bytes an index search takes; big-endian, so that byte order agrees with
// numeric order.
Bytes Key64(uint64_t v) { return util::EncodeBE64(v); }

// The order of the fields matters: Fill names them by position, 0 for the key index and 1 for the
// name index. The widths add up to 8 + 32 + 2 = 42 bytes, the row size that FileSizes prints.
std::vector<FieldInfo> DemoFields() {
  return {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
}
// Everything in a row follows from its timestamp, so SqliteFill can build the same row without
// sharing data: ts 250 has Age 50 on both sides.
std::vector<FieldValue> DemoRow(uint64_t ts) {
  return {{"TS", ts}, {"Name", NameOf(ts)}, {"Age", static_cast<int16_t>(ts % 100)}};
}

// The process id in the name keeps two benchmarks running at once out of each other's files.
// RunPrimaryBench removes the directory at its end.
fs::path Dir() {
  fs::path d = fs::temp_directory_path() / ("vorn-primary-bench-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

std::unique_ptr<DB> OpenFresh(const fs::path& p) {
  fs::remove(p);
  Options o;
  // The long delay keeps the commit timer out of the measured loops; the callers commit explicitly
  // where the cost is to be counted.
  o.autoCommitDelay = std::chrono::hours(1);
  return DB::Open(p.string(), o).first;
}

// Keys 1..n in the order given; rows of the demo's shape.
Table* Fill(DB& db, IndexType kind, const std::vector<uint64_t>& order, bool withName) {
  Table* t = db.CreateTable("T", DemoFields()).first;
  // The indexes exist before the first row, so the inserts maintain them row by row; SqliteFill
  // creates its name index first for the same reason.
  t->CreateIndex("key", kind, {0});
  if (withName) t->CreateIndex("name", IndexTypeStr, {1});
  for (uint64_t ts : order) t->InsertRow(DemoRow(ts));
  db.Commit();
  return t;
}

sqlite3* SqliteFresh(const fs::path& p) {
  fs::remove(p);
  sqlite3* s = nullptr;
  sqlite3_open(p.string().c_str(), &s);
  sqlite3_exec(s, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // An INTEGER PRIMARY KEY is SQLite's rowid, so the table's own tree is ordered by ts and needs
  // no second index for lookups by key.
  sqlite3_exec(s, "CREATE TABLE T(ts INTEGER PRIMARY KEY, name BLOB, age INTEGER);", nullptr, nullptr, nullptr);
  return s;
}

void SqliteFill(sqlite3* s, const std::vector<uint64_t>& order, bool withName) {
  if (withName) sqlite3_exec(s, "CREATE INDEX tn ON T(name);", nullptr, nullptr, nullptr);
  // One transaction around all rows; without it each insert would commit by itself.
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO T VALUES(?,?,?)", -1, &ins, nullptr);
  for (uint64_t ts : order) {
    Bytes n = NameOf(ts);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(ts));
    // SQLite copies the blob, as n lives only for this turn of the loop. All 32 bytes are stored,
    // zero padding included, so a lookup by name has to bind the same 32 bytes to match.
    sqlite3_bind_blob(ins, 2, n.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, static_cast<int>(ts % 100));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  // Moves the log's content into the database file and cuts the log to zero length. Callers that
  // take the size of the main file would otherwise miss rows still in the log.
  sqlite3_wal_checkpoint_v2(s, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Median and spread of a rate measured reps times.
struct Rate {
  double median, lo, hi;
};
// Needs reps of at least 1, since it reads the first, middle and last sample. Three samples give
// the second as median; four give the third, the upper of the middle two. Whatever `once` captures
// by reference, such as a generator or a cursor, carries on from run to run.
Rate Measure(int reps, const std::function<double()>& once) {
  std::vector<double> r;
  for (int i = 0; i < reps; i++) r.push_back(once());
  std::sort(r.begin(), r.end());
  return {r[r.size() / 2], r.front(), r.back()};
}
// The clock is read here, so whatever the caller did since start counts, a commit included. 50,000
// operations in 0.25 s give 200,000.
double PerSecond(uint64_t ops, Clock::time_point start) {
  return static_cast<double>(ops) / std::chrono::duration<double>(Clock::now() - start).count();
}
// The ratio is Vorn's median over SQLite's: above 1, Vorn is the faster.
void Print(const char* what, Rate v, Rate s) {
  std::printf("  %-34s vorn %10.0f/s (%.0f..%.0f)   sqlite %10.0f/s (%.0f..%.0f)   ratio %.2f\n", what, v.median, v.lo,
              v.hi, s.median, s.lo, s.hi, v.median / s.median);
}

void FileSizes(const fs::path& dir, uint64_t n) {
  std::vector<uint64_t> asc(n);
  for (uint64_t i = 0; i < n; i++) asc[i] = i + 1;
  uintmax_t sizes[2];
  const IndexType kinds[2] = {IndexTypeTime, IndexTypePrimary};
  for (int k = 0; k < 2; k++) {
    fs::path p = dir / ("size" + std::to_string(k) + ".vorn");
    {
      auto db = OpenFresh(p);
      Fill(*db, kinds[k], asc, false);
      // The size is taken only after the close, when the file has its final length; the block also
      // ends the handle's life before the file is removed.
      db->Close();
    }
    sizes[k] = fs::file_size(p);
    fs::remove(p);
  }
  sqlite3* s = SqliteFresh(dir / "size.sqlite");
  SqliteFill(s, asc, false);
  sqlite3_close(s);
  const uintmax_t sq = fs::file_size(dir / "size.sqlite");
  std::printf("file size, %llu rows of 42 bytes:\n", static_cast<unsigned long long>(n));
  std::printf("  time index %8.1f MiB   primary index %8.1f MiB   primary/time %.3f (goal <= 1.3)   sqlite %8.1f MiB\n",
              sizes[0] / 1048576.0, sizes[1] / 1048576.0, static_cast<double>(sizes[1]) / sizes[0], sq / 1048576.0);
}

// The order of the phases matters. Lookups and updates draw keys from 1..n and leave all of them
// in place; deletes come last because they take keys away. Both engines draw from one generator,
// so their random keys differ but come from the same range.
void PrimaryRates(const fs::path& dir, uint64_t n, int reps) {
  std::vector<uint64_t> asc(n);
  for (uint64_t i = 0; i < n; i++) asc[i] = i + 1;
  auto db = OpenFresh(dir / "rates.vorn");
  Table* t = Fill(*db, IndexTypePrimary, asc, false);
  sqlite3* s = SqliteFresh(dir / "rates.sqlite");
  SqliteFill(s, asc, false);
  const uint64_t ops = 50000;
  std::mt19937_64 rng(1);
  std::printf("primary index, %llu rows, %llu random keys per run:\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(ops));
  Rate vl = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < ops; i++) t->SearchByIndex("key", Key64(rng() % n + 1));
    return PerSecond(ops, start);
  });
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(s, "SELECT ts, name, age FROM T WHERE ts = ?", -1, &sel, nullptr);
  Rate sl = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < ops; i++) {
      sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(rng() % n + 1));
      sqlite3_step(sel);
      sqlite3_reset(sel);
    }
    return PerSecond(ops, start);
  });
  Print("lookup by key", vl, sl);
  Rate vu = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < ops; i++) {
      uint64_t k = rng() % n + 1;
      // TS keeps its value, so the row stays under its key while Name and Age change. The table
      // was filled without a name index, so no secondary index takes part in this rate.
      t->UpdateRow("key", Key64(k), std::vector<FieldValue>{{"TS", k}, {"Name", NameOf(k + 1)}, {"Age", int16_t{7}}});
    }
    // Inside the timed part, as is SQLite's COMMIT below, so both update rates include making the
    // batch permanent.
    db->Commit();
    return PerSecond(ops, start);
  });
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(s, "UPDATE T SET name = ?, age = 7 WHERE ts = ?", -1, &upd, nullptr);
  Rate su = Measure(reps, [&] {
    auto start = Clock::now();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t i = 0; i < ops; i++) {
      uint64_t k = rng() % n + 1;
      Bytes name = NameOf(k + 1);
      sqlite3_bind_blob(upd, 1, name.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(upd, 2, static_cast<sqlite3_int64>(k));
      sqlite3_step(upd);
      sqlite3_reset(upd);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    return PerSecond(ops, start);
  });
  Print("update by key", vu, su);
  // Deletes: each run takes the next keys of one shuffled order (so every key is deleted
  // once), the same order for both engines.
  std::vector<uint64_t> doomed(asc);
  std::shuffle(doomed.begin(), doomed.end(), std::mt19937_64(3));
  // Keeps reps * delOps within n, so the cursors never run past the end of doomed. With 200,000
  // rows, 3 runs delete 50,000 each; 5 runs delete 40,000 each.
  const uint64_t delOps = std::min<uint64_t>(ops, n / static_cast<uint64_t>(reps));
  // One cursor per engine, kept outside the lambdas so that a later run goes on where the last one
  // stopped.
  size_t vnext = 0, snext = 0;
  Rate vd = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < delOps; i++) t->DeleteRow("key", Key64(doomed[vnext++]));
    db->Commit();
    return PerSecond(delOps, start);
  });
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(s, "DELETE FROM T WHERE ts = ?", -1, &del, nullptr);
  Rate sd = Measure(reps, [&] {
    auto start = Clock::now();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t i = 0; i < delOps; i++) {
      sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(doomed[snext++]));
      sqlite3_step(del);
      sqlite3_reset(del);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    return PerSecond(delOps, start);
  });
  Print("delete by key", vd, sd);
  // Statements are finalized before the close, because sqlite3_close refuses a connection that
  // still has open ones.
  sqlite3_finalize(del);
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  sqlite3_close(s);
  db->Close();
}

void SecondaryLate(const fs::path& dir, uint64_t n, int reps) {
  // Ascending timestamps, 2 % of the rows arriving up to 5000 rows late.
  std::mt19937_64 rng(2);
  std::vector<std::pair<uint64_t, uint64_t>> arrival;
  // A row's arrival place is ten times its key, plus a delay for about one row in 50. The extra 1
  // keeps a late row from tying with a punctual one: key 100 delayed by 3 rows gets 1000 + 31 =
  // 1031 and lands between keys 103 (1030) and 104 (1040).
  for (uint64_t i = 1; i <= n; i++) arrival.push_back({i * 10 + (rng() % 50 == 0 ? (1 + rng() % 5000) * 10 + 1 : 0), i});
  std::sort(arrival.begin(), arrival.end());
  std::vector<uint64_t> order;
  // Only the order of arrival is kept; each row still carries its own key as timestamp, so a late
  // one reaches the time index after larger timestamps.
  for (auto& a : arrival) order.push_back(a.second);
  auto db = OpenFresh(dir / "late.vorn");
  Table* t = Fill(*db, IndexTypeTime, order, true);
  sqlite3* s = SqliteFresh(dir / "late.sqlite");
  SqliteFill(s, order, true);
  const uint64_t ops = 20000;
  std::printf("secondary lookup by name, time index, %llu rows, 2%% late, %llu random keys per run:\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(ops));
  Rate v = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < ops; i++) t->SearchByIndex("name", NameOf(rng() % n + 1));
    return PerSecond(ops, start);
  });
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(s, "SELECT ts, name, age FROM T WHERE name = ?", -1, &sel, nullptr);
  Rate sq = Measure(reps, [&] {
    auto start = Clock::now();
    for (uint64_t i = 0; i < ops; i++) {
      Bytes name = NameOf(rng() % n + 1);
      sqlite3_bind_blob(sel, 1, name.data(), 32, SQLITE_TRANSIENT);
      sqlite3_step(sel);
      sqlite3_reset(sel);
    }
    return PerSecond(ops, start);
  });
  Print("lookup by name", v, sq);
  sqlite3_finalize(sel);
  sqlite3_close(s);
  db->Close();
}

// One sliding window per engine: n rows in key order, then `turns` turns.
void Window(const fs::path& dir, uint64_t n, bool withName) {
  const uint64_t turns = 200000, commitEvery = 10000;
  std::vector<uint64_t> asc(n);
  for (uint64_t i = 0; i < n; i++) asc[i] = i + 1;
  const fs::path vp = dir / "window.vorn", sp = dir / "window.sqlite";
  uintmax_t vBefore = 0, vAfter = 0, sBefore = 0, sAfter = 0;
  double vRate = 0, sRate = 0;
  {
    {
      auto db = OpenFresh(vp);
      Fill(*db, IndexTypePrimary, asc, withName);
      db->Close();  // gives back the log area past the last allocated page
    }
    vBefore = fs::file_size(vp);
    Options o;
    o.autoCommitDelay = std::chrono::hours(1);
    auto db = DB::Open(vp.string(), o).first;
    // The table is looked up again, as the pointer Fill returned belonged to the database closed
    // above.
    Table* t = db->GetTable("T");
    auto start = Clock::now();
    for (uint64_t k = 1; k <= turns; k++) {
      // Inserting before deleting means key k exists at turn k even when n is smaller than the
      // number of turns. The table goes from n rows to n + 1 and back in each turn.
      t->InsertRow(DemoRow(n + k));
      t->DeleteRow("key", Key64(k));
      if (k % commitEvery == 0) db->Commit();
    }
    db->Commit();
    vRate = PerSecond(turns, start);
    db->Close();
    vAfter = fs::file_size(vp);
  }
  {
    sqlite3* s = SqliteFresh(sp);
    SqliteFill(s, asc, withName);
    sBefore = fs::file_size(sp);
    sqlite3_stmt *ins = nullptr, *del = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO T VALUES(?,?,?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(s, "DELETE FROM T WHERE ts = ?", -1, &del, nullptr);
    auto start = Clock::now();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t k = 1; k <= turns; k++) {
      const uint64_t ts = n + k;
      Bytes name = NameOf(ts);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(ts));
      sqlite3_bind_blob(ins, 2, name.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 3, static_cast<int>(ts % 100));
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(k));
      sqlite3_step(del);
      sqlite3_reset(del);
      // Ends one transaction and opens the next in a single call, so the loop is never outside
      // one. The last turn leaves an empty transaction open, which the COMMIT after the loop
      // closes.
      if (k % commitEvery == 0) sqlite3_exec(s, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sRate = PerSecond(turns, start);
    // Comes after the rate is taken, so it is not timed, and before the file size, which needs the
    // log's pages in the main file.
    sqlite3_wal_checkpoint_v2(s, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sAfter = fs::file_size(sp);
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(s);
  }
  fs::remove(vp);
  fs::remove(sp);
  std::printf("sliding window, primary index%s, %llu rows, %llu turns:\n", withName ? " and name index" : "",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(turns));
  std::printf("  %-34s vorn %10.0f/s   sqlite %10.0f/s   ratio %.2f\n", "turns", vRate, sRate, vRate / sRate);
  // The factor is size after over size before. The row count is the same at both points, so a
  // value near 1 means the space of deleted rows was used again.
  std::printf("  %-34s vorn %.1f -> %.1f MiB (%.3fx)   sqlite %.1f -> %.1f MiB\n", "file", vBefore / 1048576.0,
              vAfter / 1048576.0, static_cast<double>(vAfter) / static_cast<double>(vBefore), sBefore / 1048576.0,
              sAfter / 1048576.0);
}

}  // namespace

int RunPrimaryBench(int argc, char** argv) {
  uint64_t rows = 1'000'000, rateRows = 200'000;
  int reps = 3;
  bool windowOnly = false;
  // Options start at index 2, after the program name and --primary. This flag has no value, so it
  // gets a loop that also reaches the last argument; the loop below stops one short, and an option
  // there without its value is ignored.
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--window-only") == 0) windowOnly = true;
  }
  for (int i = 2; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate-rows") == 0) rateRows = std::stoull(argv[i + 1]);
    // At least one run, which Measure needs for its median and PrimaryRates for its division by
    // reps.
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::stoi(argv[i + 1]));
  }
  fs::path dir = Dir();
  if (!windowOnly) {
    FileSizes(dir, rows);
    PrimaryRates(dir, rateRows, reps);
    SecondaryLate(dir, rateRows, reps);
  }
  // Both variants use the same file names, so they must run one after the other; Window removes
  // its two files before it returns.
  Window(dir, rows, false);
  Window(dir, rows, true);
  fs::remove_all(dir);
  return 0;
}

}  // namespace vorn::bench
