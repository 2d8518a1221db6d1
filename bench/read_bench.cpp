// Reading a series back, Vorn and SQLite on the same data in the same run: random ranges
// ascending and descending, one aggregate over the whole table in 1-minute buckets, and
// the last row, the newest 10 rows (a descending scan with a limit), and short ranges
// (10 rows, ten seconds of the series). SQLite keeps ts as its INTEGER PRIMARY KEY with an index on age; Vorn a
// time index on ts and a B+tree on age. Each phase runs `reps` times (median and spread).
//
// Scans through a secondary index run on a second table of the same number of rows, whose
// rows fall in groups of about 100 (one device's rows, say) spread over the whole time
// range: a `grp` field (Vorn: a B+tree; SQLite: an index) and a 16-byte `code` starting
// with the group's 4 bytes (Vorn: a composite index; SQLite: an index). 1,000 random
// groups are read by an equality scan on grp (phase sec) and by a prefix scan of code
// (phase comp; SQLite: the range of codes with that prefix).
//
//   vorn-bench --read [--rows N | --quick] [--reps R] [--only PHASE,...]  (asc desc agg last newest short sec comp)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vorn/db.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Row i carries ts (i + 1) * kStep, so timestamps start at 1000, and a range of N rows spans N *
// kStep from its start.
constexpr uint64_t kStep = 1000;         // one row per second, in milliseconds
constexpr uint64_t kMinute = 60 * 1000;  // the aggregate's bucket width
constexpr size_t kRanges = 1000, kRangeRows = 1000, kLastReps = 20000;
// Short ranges: kShortRows rows from each of kShortPerStart points after each range start.
constexpr size_t kShortRows = 10, kShortPerStart = 10;
constexpr size_t kNewestRows = 10;
// With 1,000,000 rows there are 10,000 groups, of which kGroupScans are drawn.
constexpr size_t kGroupRows = 100, kGroupScans = 1000;

// The phases --only names, comma-separated ("" runs every phase).
std::string gOnly;
// Wrapping both the list and the name in commas makes a whole entry match, not part of one. An
// entry with a space in it matches nothing: "asc, desc" runs asc but not desc.
bool Runs(const char* phase) {
  return gOnly.empty() || ("," + gOnly + ",").find("," + std::string(phase) + ",") != std::string::npos;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vorn-bench --read: %s\n", what.c_str());
  std::exit(2);
}
void Check(const Error& e, const char* what) {
  if (e) Fail(std::string(what) + ": " + e.Message());
}

// The product is taken in 64 bits. For i = 0, 1, 2, 3 this gives 0, 61, 22, 83; since 61 and 100
// share no factor, 100 consecutive rows take the ages 0 to 99 once each.
int16_t AgeOf(uint64_t i) { return static_cast<int16_t>((i * 2654435761u) % 100); }
// The group of row i of the second table: about kGroupRows rows each, spread over time.
int32_t GroupOf(uint64_t i, size_t n) { return static_cast<int32_t>((i * 2654435761u) % (n / kGroupRows)); }
// The group goes in most significant byte first, so the codes of one group lie together in byte
// order and share a 4-byte prefix: group 300 gives 0, 0, 1, 44. The other 12 bytes are letters
// made from i; i = 27 starts them with 'b', 'n', 'g'. Both engines' code scans rebuild this
// prefix, so the byte order must stay the same in all three places.
std::array<uint8_t, 16> CodeOf(uint64_t i, size_t n) {
  std::array<uint8_t, 16> c{};
  const auto g = static_cast<uint32_t>(GroupOf(i, n));
  for (int b = 0; b < 4; b++) c[b] = static_cast<uint8_t>(g >> (24 - 8 * b));
  for (int b = 4; b < 16; b++) c[b] = static_cast<uint8_t>('a' + (i >> (b - 4)) % 26);
  return c;
}
// Either phase needs the second table, and comp also takes its row count from a pass over grp, so
// the two share one setup.
bool RunsGroups() { return Runs("sec") || Runs("comp"); }

// Rates, not times: lo is the slowest repetition and hi the fastest.
struct Stats {
  double median, lo, hi;
};
// Takes a copy, so sorting leaves the caller's order alone. v must not be empty. With an even
// count the upper of the two middle values is taken: of 4 rates, the third smallest.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// One phase's rate (items per second) measured reps times.
std::vector<double> Measure(const char* phase, int reps, double items, const std::function<uint64_t()>& run,
                            uint64_t& sink) {
  // An empty result marks a phase that was not chosen; the report leaves such a phase out.
  std::vector<double> out;
  if (!Runs(phase)) return out;
  for (int i = 0; i < reps; i++) {
    auto t0 = Clock::now();
    // Adding the result to sink keeps the reads observable, so the compiler cannot drop them as
    // dead work.
    sink += run();
    auto t1 = Clock::now();
    // items is the count the caller states for one run, not what run() returned: 1,000,000 rows in
    // 0.5 s give 2,000,000 per second.
    out.push_back(items / std::chrono::duration<double>(t1 - t0).count());
  }
  return out;
}

// One rate per repetition in each vector. Both engines fill the same struct, so the report can
// pair them field by field.
struct Phases {
  std::vector<double> asc, desc, agg, last, newest, shortR, sec, comp;
};

// Loads the table and commits it untimed, then measures the phases on it. RunSqlite repeats the
// same steps with the same starts and groups, so a change to the data or to a phase here has to be
// made there too.
Phases RunVorn(size_t n, int reps, const std::vector<uint64_t>& starts, const std::vector<int32_t>& groups,
               const std::string& dir, uint64_t& sink) {
  Options o;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto [db, err] = DB::Open(dir + "/r.vorn", o);
  Check(err, "open");
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "ts"}, {FieldType_32byte, "name"}, {FieldType_2byte, "age"}};
  auto created = db->CreateTable("t", fields);
  Check(created.second, "create table");
  Table* t = created.first;  // not a structured binding: the lambdas below use it (clang 14)
  // The numbers in braces are positions in fields: 0 is ts, 2 is age. The scans below read rows by
  // the same positions, so reordering fields means changing both.
  Check(t->CreateIndex("ts", IndexTypeTime, {0}), "time index");
  Check(t->CreateIndex("age", IndexTypeBTree, {2}), "age index");
  Bytes name(32, 'n');
  for (uint64_t i = 0; i < n; i++) {
    Check(t->InsertRow({{"ts", (i + 1) * kStep}, {"name", name}, {"age", AgeOf(i)}}).second, "insert");
  }
  Check(db->Commit(), "commit");

  Phases p;
  // Takes something from all three fields of a row, so the cost of fetching them is part of the
  // measurement; the SQLite scan forms the same sum.
  auto scan = [&](uint64_t from, size_t rows, bool desc) {
    uint64_t seen = 0;
    for (const RowView& r : t->Scan("ts").From(from).To(from + rows * kStep).Descending(desc)) {
      seen += r.Uint(0) + static_cast<uint64_t>(r.Int(2)) + r.Raw(1)[0];
    }
    return seen;
  };
  auto ranges = [&](bool desc) {
    uint64_t seen = 0;
    for (uint64_t from : starts) seen += scan(from, kRangeRows, desc);
    return seen;
  };
  // Steps of 97 rows put the ten starts at offsets 0, 97, ... 873. The last range ends before
  // offset 883, inside the kRangeRows rows known to follow each start, so no short range runs off
  // the table.
  auto shortRanges = [&] {
    uint64_t seen = 0;
    for (uint64_t from : starts) {
      for (size_t k = 0; k < kShortPerStart; k++) seen += scan(from + k * 97 * kStep, kShortRows, false);
    }
    return seen;
  };
  p.asc = Measure("asc", reps, kRanges * kRangeRows, [&] { return ranges(false); }, sink);
  p.desc = Measure("desc", reps, kRanges * kRangeRows, [&] { return ranges(true); }, sink);
  p.shortR = Measure("short", reps, kRanges * kShortPerStart * kShortRows, shortRanges, sink);
  // The rate counts the n rows aggregated, though the callback returns just the number of buckets.
  p.agg = Measure("agg", reps, static_cast<double>(n), [&] {
    auto [b, aerr] = t->Aggregate("ts", {}, kMinute, "age");
    Check(aerr, "aggregate");
    return static_cast<uint64_t>(b.size());
  }, sink);
  // Adds row IDs where the SQLite phase adds ts, so the two sinks are not meant to be equal.
  p.last = Measure("last", reps, kLastReps, [&] {
    uint64_t s = 0;
    for (size_t i = 0; i < kLastReps; i++) {
      auto [r, lerr] = t->Last("ts");
      Check(lerr, "last");
      s += r->ID;
    }
    return s;
  }, sink);
  p.newest = Measure("newest", reps, kLastReps * kNewestRows, [&] {
    uint64_t s = 0;
    for (size_t i = 0; i < kLastReps; i++) {
      for (const RowView& r : t->Scan("ts").Descending(true).Limit(kNewestRows)) s += r.Uint(0) + r.Raw(1)[0];
    }
    return s;
  }, sink);
  // Built after the phases above have been measured, so they run while the database holds just the
  // first table.
  if (RunsGroups()) {
    const std::vector<FieldInfo> gfields = {
        {FieldType_8byte, "ts"}, {FieldType_32byte, "name"}, {FieldType_4byte, "grp"}, {FieldType_16byte, "code"}};
    auto gc = db->CreateTable("g", gfields);
    Check(gc.second, "create table g");
    Table* g = gc.first;
    Check(g->CreateIndex("gts", IndexTypeTime, {0}), "time index");
    Check(g->CreateIndex("grp", IndexTypeBTree, {2}), "grp index");
    Check(g->CreateIndex("code", IndexTypeCompose, {3}), "code index");
    for (uint64_t i = 0; i < n; i++) {
      const auto c = CodeOf(i, n);
      Check(g->InsertRow({{"ts", (i + 1) * kStep}, {"name", name}, {"grp", GroupOf(i, n)}, {"code", Bytes(c.begin(), c.end())}})
                .second,
            "insert g");
    }
    Check(db->Commit(), "commit");
    size_t rows = 0;
    auto sec = [&] {
      uint64_t seen = 0;
      // Starts from zero in each pass; otherwise the count would grow with every repetition.
      rows = 0;
      for (int32_t grp : groups) {
        for (const RowView& r : g->Scan("grp").Equal(grp)) {
          seen += r.Uint(0) + static_cast<uint64_t>(r.Int(2)) + r.Raw(1)[0];
          rows++;
        }
      }
      return seen;
    };
    // Has to come before Measure, which takes the row count by value at the call: without this
    // pass the count would still be 0. It also runs when comp alone is chosen.
    sink += sec();  // the number of rows the groups hold, for the rate
    p.sec = Measure("sec", reps, static_cast<double>(rows), sec, sink);
    // Keeps no count of its own: a code starts with its row's group, so the same groups yield as
    // many rows as in sec.
    auto comp = [&] {
      uint64_t seen = 0;
      for (int32_t grp : groups) {
        const std::array<uint8_t, 4> pre{static_cast<uint8_t>(grp >> 24), static_cast<uint8_t>(grp >> 16),
                                         static_cast<uint8_t>(grp >> 8), static_cast<uint8_t>(grp)};
        for (const RowView& r : g->Scan("code").Prefix(Key::Raw(pre))) {
          seen += r.Uint(0) + static_cast<uint64_t>(r.Int(2)) + r.Raw(1)[0];
        }
      }
      return seen;
    };
    p.comp = Measure("comp", reps, static_cast<double>(rows), comp, sink);
  }
  Check(db->Close(), "close");
  return p;
}

// The caller owns the statement and must finalize it before closing the database, since
// sqlite3_close refuses while statements are open.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  return s;
}
void Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) Fail(std::string("sqlite: ") + msg);
}

Phases RunSqlite(size_t n, int reps, const std::vector<uint64_t>& starts, const std::vector<int32_t>& groups,
                 const std::string& dir, uint64_t& sink) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/r.sqlite").c_str(), &db) != SQLITE_OK) Fail("sqlite open");
  Exec(db, "PRAGMA journal_mode=WAL");
  // An INTEGER PRIMARY KEY is the rowid itself, so ranges over ts walk the table's own B-tree
  // without a second lookup per row.
  Exec(db, "CREATE TABLE t(ts INTEGER PRIMARY KEY, name BLOB NOT NULL, age INTEGER NOT NULL)");
  Exec(db, "CREATE INDEX t_age ON t(age)");
  sqlite3_stmt* ins = Prepare(db, "INSERT INTO t(ts, name, age) VALUES (?, ?, ?)");
  std::array<uint8_t, 32> name;
  name.fill('n');
  // One transaction around the load; without it each insert would be a transaction of its own.
  Exec(db, "BEGIN");
  for (uint64_t i = 0; i < n; i++) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>((i + 1) * kStep));
    // SQLITE_STATIC lets SQLite use the buffer without copying it; name stays alive and unchanged
    // through all the inserts.
    sqlite3_bind_blob(ins, 2, name.data(), name.size(), SQLITE_STATIC);
    sqlite3_bind_int(ins, 3, AgeOf(i));
    if (sqlite3_step(ins) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(ins);

  sqlite3_stmt* asc = Prepare(db, "SELECT ts, name, age FROM t WHERE ts >= ? AND ts < ? ORDER BY ts");
  sqlite3_stmt* desc = Prepare(db, "SELECT ts, name, age FROM t WHERE ts >= ? AND ts < ? ORDER BY ts DESC");
  // Integer division makes the buckets: ts 59000 falls in bucket 0 and 60000 in bucket 1, so the
  // first holds 59 rows and full ones 60. The 60000 has to agree with kMinute.
  sqlite3_stmt* agg = Prepare(db, "SELECT ts / 60000, count(*), min(age), max(age), sum(age) FROM t GROUP BY ts / 60000");
  sqlite3_stmt* last = Prepare(db, "SELECT ts, name, age FROM t ORDER BY ts DESC LIMIT 1");
  sqlite3_stmt* newest = Prepare(db, ("SELECT ts, name, age FROM t ORDER BY ts DESC LIMIT " + std::to_string(kNewestRows)).c_str());
  Phases p;
  // The upper bound is exclusive: from = 5000 with 10 rows reads ts 5000 to 14000, exactly ten
  // rows.
  auto scan = [&](sqlite3_stmt* s, uint64_t from, size_t rows) {
    uint64_t seen = 0;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(from));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(from + rows * kStep));
    while (sqlite3_step(s) == SQLITE_ROW) {
      seen += static_cast<uint64_t>(sqlite3_column_int64(s, 0)) + static_cast<uint64_t>(sqlite3_column_int(s, 2)) +
              static_cast<const uint8_t*>(sqlite3_column_blob(s, 1))[0];
    }
    // A statement must be reset before its parameters can be bound again for the next range.
    sqlite3_reset(s);
    return seen;
  };
  auto ranges = [&](sqlite3_stmt* s) {
    uint64_t seen = 0;
    for (uint64_t from : starts) seen += scan(s, from, kRangeRows);
    return seen;
  };
  auto shortRanges = [&] {
    uint64_t seen = 0;
    for (uint64_t from : starts) {
      for (size_t k = 0; k < kShortPerStart; k++) seen += scan(asc, from + k * 97 * kStep, kShortRows);
    }
    return seen;
  };
  p.asc = Measure("asc", reps, kRanges * kRangeRows, [&] { return ranges(asc); }, sink);
  p.desc = Measure("desc", reps, kRanges * kRangeRows, [&] { return ranges(desc); }, sink);
  p.shortR = Measure("short", reps, kRanges * kShortPerStart * kShortRows, shortRanges, sink);
  p.agg = Measure("agg", reps, static_cast<double>(n), [&] {
    // A group has at least one row, so count(*) > 0 adds one per bucket, and stepping to the end
    // makes SQLite finish the whole aggregate.
    uint64_t buckets = 0;
    while (sqlite3_step(agg) == SQLITE_ROW) buckets += static_cast<uint64_t>(sqlite3_column_int64(agg, 1) > 0);
    sqlite3_reset(agg);
    return buckets;
  }, sink);
  p.last = Measure("last", reps, kLastReps, [&] {
    uint64_t s = 0;
    for (size_t i = 0; i < kLastReps; i++) {
      if (sqlite3_step(last) == SQLITE_ROW) s += static_cast<uint64_t>(sqlite3_column_int64(last, 0));
      sqlite3_reset(last);
    }
    return s;
  }, sink);
  p.newest = Measure("newest", reps, kLastReps * kNewestRows, [&] {
    uint64_t s = 0;
    for (size_t i = 0; i < kLastReps; i++) {
      while (sqlite3_step(newest) == SQLITE_ROW) {
        s += static_cast<uint64_t>(sqlite3_column_int64(newest, 0)) + static_cast<const uint8_t*>(sqlite3_column_blob(newest, 1))[0];
      }
      sqlite3_reset(newest);
    }
    return s;
  }, sink);
  for (auto* s : {asc, desc, agg, last, newest}) sqlite3_finalize(s);
  if (RunsGroups()) {
    Exec(db, "CREATE TABLE g(ts INTEGER PRIMARY KEY, name BLOB NOT NULL, grp INTEGER NOT NULL, code BLOB NOT NULL)");
    Exec(db, "CREATE INDEX g_grp ON g(grp)");
    Exec(db, "CREATE INDEX g_code ON g(code)");
    sqlite3_stmt* gins = Prepare(db, "INSERT INTO g(ts, name, grp, code) VALUES (?, ?, ?, ?)");
    Exec(db, "BEGIN");
    for (uint64_t i = 0; i < n; i++) {
      const auto c = CodeOf(i, n);
      sqlite3_bind_int64(gins, 1, static_cast<sqlite3_int64>((i + 1) * kStep));
      sqlite3_bind_blob(gins, 2, name.data(), name.size(), SQLITE_STATIC);
      sqlite3_bind_int(gins, 3, GroupOf(i, n));
      // c lives for one turn of the loop while the binding outlasts it, so SQLite has to take a
      // copy, unlike for name.
      sqlite3_bind_blob(gins, 4, c.data(), c.size(), SQLITE_TRANSIENT);
      if (sqlite3_step(gins) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
      sqlite3_reset(gins);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(gins);
    sqlite3_stmt* sec = Prepare(db, "SELECT ts, name, grp FROM g WHERE grp = ?");
    sqlite3_stmt* comp = Prepare(db, "SELECT ts, name, grp FROM g WHERE code >= ? AND code < ?");
    size_t rows = 0;
    auto run = [&](sqlite3_stmt* s, bool byCode) {
      uint64_t seen = 0;
      rows = 0;
      for (int32_t grp : groups) {
        if (byCode) {
          std::array<uint8_t, 4> lo{}, hi{};
          // The range runs from the group's prefix up to the next group's. Adding one before
          // splitting into bytes carries correctly: group 255 gives 0, 0, 0, 255 and 0, 0, 1, 0.
          // Blobs compare byte by byte and a shorter one sorts before its extensions, so lo is
          // below every code of the group and hi below those of the next.
          const auto g = static_cast<uint32_t>(grp), h = g + 1;
          for (int b = 0; b < 4; b++) {
            lo[b] = static_cast<uint8_t>(g >> (24 - 8 * b));
            hi[b] = static_cast<uint8_t>(h >> (24 - 8 * b));
          }
          // lo and hi go out of scope before the statement is stepped, hence the copies.
          sqlite3_bind_blob(s, 1, lo.data(), lo.size(), SQLITE_TRANSIENT);
          sqlite3_bind_blob(s, 2, hi.data(), hi.size(), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_int(s, 1, grp);
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
          seen += static_cast<uint64_t>(sqlite3_column_int64(s, 0)) + static_cast<uint64_t>(sqlite3_column_int(s, 2)) +
                  static_cast<const uint8_t*>(sqlite3_column_blob(s, 1))[0];
          rows++;
        }
        sqlite3_reset(s);
      }
      return seen;
    };
    // An untimed pass sets rows before Measure reads it, as in RunVorn.
    sink += run(sec, false);
    p.sec = Measure("sec", reps, static_cast<double>(rows), [&] { return run(sec, false); }, sink);
    p.comp = Measure("comp", reps, static_cast<double>(rows), [&] { return run(comp, true); }, sink);
    sqlite3_finalize(sec);
    sqlite3_finalize(comp);
  }
  sqlite3_close(db);
  return p;
}

}  // namespace

// Declared where it is called (bench/main.cpp).
int RunReadBench(int argc, char** argv);
// Draws the ranges and groups once, hands them to both engines in turn, then prints a line per
// phase that ran.
int RunReadBench(int argc, char** argv) {
  size_t rows = 1000000;
  int reps = 3;
  // Arguments that match no option are passed over, --read among them. Of --quick and --rows, the
  // later one wins.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") rows = 100000;
    else if (a == "--rows" && i + 1 < argc) rows = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) gOnly = argv[++i];
  }
  // The lower bound keeps both moduli below above zero. Text that is not a number parses as 0 and
  // is turned away here as well.
  if (rows < 2 * kRangeRows || reps < 1) Fail("need at least 2000 rows and one repetition");
  const std::string dir = (std::filesystem::temp_directory_path() / ("vorn-read-bench-" + std::to_string(::getpid()))).string();
  // Clears what an earlier process with the same pid may have left, so both engines start with new
  // files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A fixed seed: runs with the same row count read the same ranges and groups.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> starts(kRanges);
  // With 1,000,000 rows the start is row 1 to 999,000, so the last possible range ends at row
  // 999,999 and all ranges are full.
  for (auto& s : starts) s = (1 + rng() % (rows - kRangeRows)) * kStep;

  std::vector<int32_t> groups(kGroupScans);
  // The modulus is the number of groups GroupOf uses. A group may be drawn twice; its rows are
  // then read and counted twice.
  for (auto& g : groups) g = static_cast<int32_t>(rng() % (rows / kGroupRows));

  uint64_t sinkV = 0, sinkS = 0;
  Phases v = RunVorn(rows, reps, starts, groups, dir, sinkV);
  Phases s = RunSqlite(rows, reps, starts, groups, dir, sinkS);
  std::filesystem::remove_all(dir);

  std::printf("\nReading back: %zu rows, median of %d runs (spread min..max)\n\n", rows, reps);
  std::printf("%-26s %28s %28s %8s\n", "phase", "Vorn", "SQLite", "ratio");
  auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    // Also keeps Summarise from being given an empty vector.
    if (a.empty() || b.empty()) return;
    Stats x = Summarise(a), y = Summarise(b);
    char xs[64], ys[64];
    std::snprintf(xs, sizeof xs, "%.0f (%.0f..%.0f)", x.median, x.lo, x.hi);
    std::snprintf(ys, sizeof ys, "%.0f (%.0f..%.0f)", y.median, y.lo, y.hi);
    // The ratio is Vorn's median over SQLite's, so 2.00 means Vorn handled twice as many items per
    // second.
    std::printf("%-26s %28s %28s %8.2f\n", what, xs, ys, x.median / y.median);
  };
  line("ranges asc, rows/s", v.asc, s.asc);
  line("ranges desc, rows/s", v.desc, s.desc);
  line("1-min aggregate, rows/s", v.agg, s.agg);
  line("last row, queries/s", v.last, s.last);
  line("newest 10 rows, rows/s", v.newest, s.newest);
  line("short ranges, rows/s", v.shortR, s.shortR);
  line("grp equality, rows/s", v.sec, s.sec);
  line("code prefix, rows/s", v.comp, s.comp);
  // ts is never 0, so a full run that read rows leaves a nonzero sum. With --only the test is
  // skipped, since the list may name no phase at all.
  if (gOnly.empty() && (sinkV == 0 || sinkS == 0)) std::printf("(no rows read)\n");
  return 0;
}

}  // namespace vorn::bench
