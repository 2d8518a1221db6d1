// vorn-bench --scale: how the costs per operation hold as a table grows, Vorn and SQLite
// side by side in the same run, each engine in a child process of its own.
//
//   vorn-bench --scale [--rows N[,N...]] [--reps R]   (default 1M, 10M and 20M rows, 1 rep)
//
// VORN_BENCH_SPLIT=1 prints the ingest's and the retention's times in inserts (or deletes)
// and in commits apart; VORN_BENCH_STEPS=1 prints Vorn's ingest rate over every million rows
// (stderr).
//
// For profiling one engine or one phase alone: --engine vorn|sqlite runs only that engine,
// --until PHASE stops after that phase (ingest, lookup, warm, retention), --lookups N sets
// the number of lookups in each of the two rounds (100,000), and --perf-ctl FIFO
// writes "enable" / "disable" to a perf control fifo around the first round of lookups, for
// `perf record -D -1 --control fifo:FIFO` (or perf stat) to see that phase only.
//
// Repetitions alternate which engine runs first (SQLite in the first).
//
// For each size: ingest in time order (committed every 100,000 rows), 100,000 random point
// lookups ("lookup": right after the ingest, which has streamed the table through the
// caches, so they also bring the index's lines back), 100,000 more ("warm": the steady state
// of a process that keeps looking rows up), retention (delete the oldest 10 % and commit: Table::DeleteBefore against
// SQLite's DELETE ... WHERE ts < ?), then a sliding window (200,000 turns: insert the
// newest row, delete the oldest by its key, commit every 10,000) with the file's size
// before and after. The table has the demo's shape under a time index; SQLite's has ts as
// its integer primary key. After the lookups, "floor" is what the machine itself allows a
// lookup at that size (MemoryFloor below), and the last line compares it across sizes as
// it does Vorn's rates: the part of a drop in lookups that no engine could avoid.
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/child.h"
#include "common/byte_order.h"
#include "vorn/db.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

enum Phase { kIngest, kLookup, kWarm, kRetention, kWindow, kPhases };
const char* const kNames[kPhases] = {"ingest", "lookup", "warm", "retention", "window"};

// Child sends this struct through a pipe as raw bytes, so it must stay trivially copyable: a
// string, vector or pointer member would not survive the trip between processes. A phase that was
// not run keeps its 0.
struct Result {
  double perSec[kPhases] = {};
  double fileBefore = 0, fileAfter = 0;  // around the window
  // Lookups that failed or gave another ts, plus one in the Vorn run if DeleteBefore reports a
  // count other than the expected one.
  long mismatches = 0;
};

constexpr uint64_t kCommitEvery = 100000;
constexpr uint64_t kLookups = 100000;
constexpr uint64_t kTurns = 200000;
constexpr uint64_t kWindowCommit = 10000;

// What one run measures (the options above).
struct Options {
  // RunScale also uses -1 here while parsing, to mark a bad argument.
  int until = kWindow;  // the last phase run
  std::string perfCtl;  // perf control fifo, or empty
  uint64_t lookups = kLookups;
};

// Switches perf's events on or off through its control fifo (no-op without one).
void PerfControl(const Options& o, const char* cmd) {
  // Opening a fifo for writing blocks until some process has it open for reading, so perf must
  // already be listening. The file is opened and closed for each command, which also flushes the
  // line at once.
  if (o.perfCtl.empty()) return;
  if (FILE* f = std::fopen(o.perfCtl.c_str(), "w")) {
    std::fprintf(f, "%s\n", cmd);
    std::fclose(f);
  }
}

// Seconds from a until now. The steady clock is not moved by changes to the system time.
double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }
// Row i has timestamp 1000 * (i + 1): row 0 gets 1000, row 9 gets 10000. Timestamps are distinct
// and rise with i, so any row's key can be computed from its number without keeping a list.
uint64_t TsOf(uint64_t i) { return 1000 * (i + 1); }
// Returns 0 when the size cannot be read, so a missing file shows up as 0 MiB in the report
// instead of ending the run.
double Size(const std::string& p) {
  std::error_code ec;
  auto s = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<double>(s);
}
// _Exit ends the process without running destructors or flushing stdio. When a child dies here,
// the parent sees the pipe close with no result and stops as well.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vorn-bench --scale: %s\n", what.c_str());
  std::_Exit(2);
}
// The longest text is "name-" with 20 digits, 25 characters and a terminator, so it fits. The
// bytes after the text stay zero, which makes the stored value the same fixed 32 bytes in both
// engines.
std::array<uint8_t, 32> NameOf(uint64_t i) {
  std::array<uint8_t, 32> n{};
  std::snprintf(reinterpret_cast<char*>(n.data()), n.size(), "name-%llu", static_cast<unsigned long long>(i));
  return n;
}

// ---- SQLite ---------------------------------------------------------------------------------

struct Lite {
  sqlite3* db = nullptr;
  // sqlite3_exec runs several statements from one string, which the "COMMIT; BEGIN" calls below
  // rely on.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) Die(std::string("sqlite: ") + msg);
  }
  sqlite3_stmt* Prep(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    return s;
  }
  // For statements that return no rows. The reset makes the statement ready for its next use;
  // bound values survive it and are overwritten by the next binds.
  void Done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

Result RunSqlite(uint64_t n, const std::string& dir, const Options& o) {
  Result r;
  const std::string path = dir + "/s.sqlite";
  Lite s;
  if (sqlite3_open(path.c_str(), &s.db) != SQLITE_OK) Die("sqlite open");
  s.Exec("PRAGMA journal_mode=WAL");
  s.Exec("PRAGMA synchronous=FULL");
  s.Exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, name BLOB NOT NULL, age INTEGER NOT NULL)");
  sqlite3_stmt* ins = s.Prep("INSERT INTO t(ts, name, age) VALUES (?, ?, ?)");
  sqlite3_stmt* sel = s.Prep("SELECT ts, name, age FROM t WHERE ts = ?");
  sqlite3_stmt* delOne = s.Prep("DELETE FROM t WHERE ts = ?");
  sqlite3_stmt* delBefore = s.Prep("DELETE FROM t WHERE ts < ?");
  auto insert = [&](uint64_t i) {
    const auto name = NameOf(i);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(TsOf(i)));
    sqlite3_bind_blob(ins, 2, name.data(), name.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, static_cast<int>(i % 100));
    s.Done(ins);
  };

  auto t0 = Clock::now();
  s.Exec("BEGIN");
  for (uint64_t i = 0; i < n; i++) {
    insert(i);
    if ((i + 1) % kCommitEvery == 0) s.Exec("COMMIT; BEGIN");
  }
  s.Exec("COMMIT");
  r.perSec[kIngest] = n / Secs(t0);

  if (o.until < kLookup) return r;
  std::mt19937_64 rng(42);
  auto lookups = [&] {
    const auto ls = Clock::now();
    for (uint64_t k = 0; k < o.lookups; k++) {
      const uint64_t ts = TsOf(rng() % n);
      sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(ts));
      if (sqlite3_step(sel) != SQLITE_ROW || static_cast<uint64_t>(sqlite3_column_int64(sel, 0)) != ts) r.mismatches++;
      sqlite3_reset(sel);
    }
    return static_cast<double>(o.lookups) / Secs(ls);
  };
  PerfControl(o, "enable");
  r.perSec[kLookup] = lookups();
  PerfControl(o, "disable");
  if (o.until < kWarm) return r;
  r.perSec[kWarm] = lookups();
  if (o.until < kRetention) return r;

  const uint64_t cut = n / 10;
  t0 = Clock::now();
  s.Exec("BEGIN");
  sqlite3_bind_int64(delBefore, 1, static_cast<sqlite3_int64>(TsOf(cut)));
  s.Done(delBefore);
  s.Exec("COMMIT");
  r.perSec[kRetention] = cut / Secs(t0);
  if (o.until < kWindow) return r;

  s.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  r.fileBefore = Size(path);
  t0 = Clock::now();
  s.Exec("BEGIN");
  for (uint64_t k = 0; k < kTurns; k++) {
    insert(n + k);
    sqlite3_bind_int64(delOne, 1, static_cast<sqlite3_int64>(TsOf(cut + k)));
    s.Done(delOne);
    if ((k + 1) % kWindowCommit == 0) s.Exec("COMMIT; BEGIN");
  }
  s.Exec("COMMIT");
  r.perSec[kWindow] = kTurns / Secs(t0);
  s.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  r.fileAfter = Size(path);
  for (auto* st : {ins, sel, delOne, delBefore}) sqlite3_finalize(st);
  sqlite3_close(s.db);
  return r;
}

// ---- Vorn -----------------------------------------------------------------------------------

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

Result RunVorn(uint64_t n, const std::string& dir, const Options& o) {
  Result r;
  const std::string path = dir + "/v.vorn";
  auto [db, err] = DB::Open(path);
  Check(err, "open");
  // Not a structured binding: the lambda below refers to the table (clang 14).
  auto created = db->CreateTable(
      "t", std::vector<FieldInfo>{{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}});
  Check(created.second, "create table");
  auto t = created.first;
  Check(t->CreateIndex("idx_ts", IndexTypeTime, {0}), "create index");
  auto insert = [&](uint64_t i) {
    const auto name = NameOf(i);
    Check(t->InsertRow({{"TS", TsOf(i)}, {"Name", Bytes(name.begin(), name.end())}, {"Age", static_cast<int16_t>(i % 100)}})
              .second,
          "insert");
  };

  auto t0 = Clock::now();
  const bool steps = std::getenv("VORN_BENCH_STEPS") != nullptr;
  auto tStep = t0;
  const bool split = std::getenv("VORN_BENCH_SPLIT") != nullptr;
  double commitSecs = 0;
  for (uint64_t i = 0; i < n; i++) {
    insert(i);
    if ((i + 1) % kCommitEvery == 0) {
      const auto c0 = Clock::now();
      Check(db->Commit(), "commit");
      commitSecs += Secs(c0);
    }
    if (steps && (i + 1) % 1000000 == 0) {
      std::fprintf(stderr, " %.0fk", 1000000 / Secs(tStep) / 1000);
      tStep = Clock::now();
    }
  }
  if (steps) std::fprintf(stderr, "\n");
  Check(db->Commit(), "commit");
  r.perSec[kIngest] = n / Secs(t0);
  if (split) {
    std::fprintf(stderr, "ingest: inserts %.0f ms, commits %.0f ms\n", (Secs(t0) - commitSecs) * 1e3,
                 commitSecs * 1e3);
  }

  if (o.until < kLookup) return r;
  std::mt19937_64 rng(42);
  auto lookups = [&] {
    const auto ls = Clock::now();
    for (uint64_t k = 0; k < o.lookups; k++) {
      const uint64_t ts = TsOf(rng() % n);
      auto [vals, lerr] = t->SearchByIndex("idx_ts", util::EncodeBE64(ts));
      if (lerr || vals.empty() || std::get<uint64_t>(vals[0].Value) != ts) r.mismatches++;
    }
    return static_cast<double>(o.lookups) / Secs(ls);
  };
  PerfControl(o, "enable");
  r.perSec[kLookup] = lookups();
  PerfControl(o, "disable");
  if (o.until < kWarm) return r;
  r.perSec[kWarm] = lookups();
  if (o.until < kRetention) return r;

  const uint64_t cut = n / 10;
  t0 = Clock::now();
  auto [gone, derr] = t->DeleteBefore("idx_ts", TsOf(cut));
  Check(derr, "delete before");
  if (gone != cut) r.mismatches++;
  const double deleteSecs = Secs(t0);
  Check(db->Commit(), "commit");
  r.perSec[kRetention] = cut / Secs(t0);
  if (std::getenv("VORN_BENCH_SPLIT") != nullptr) {
    std::fprintf(stderr, "retention: delete %.1f ms, commit %.1f ms\n", deleteSecs * 1e3,
                 (cut / r.perSec[kRetention] - deleteSecs) * 1e3);
  }
  if (o.until < kWindow) return r;

  Check(db->Close(), "close");  // Close trims the file to its pages
  r.fileBefore = Size(path);
  auto [db2, err2] = DB::Open(path);
  Check(err2, "reopen");
  t = db2->GetTable("t");
  t0 = Clock::now();
  for (uint64_t k = 0; k < kTurns; k++) {
    insert(n + k);
    Check(t->DeleteRow("idx_ts", util::EncodeBE64(TsOf(cut + k))), "delete");
    if ((k + 1) % kWindowCommit == 0) Check(db2->Commit(), "commit");
  }
  Check(db2->Commit(), "commit");
  r.perSec[kWindow] = kTurns / Secs(t0);
  Check(db2->Close(), "close");
  r.fileAfter = Size(path);
  return r;
}

Result Child(bool vorn, uint64_t n, const Options& o) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/vorn-scale-" +
                          std::to_string(getpid()) + (vorn ? "-v" : "-s");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Result r = InChild(vorn ? "vorn child" : "sqlite child",
                           [&] { return vorn ? RunVorn(n, dir, o) : RunSqlite(n, dir, o); });
  std::filesystem::remove_all(dir);
  return r;
}

// What the machine allows a lookup at a table's size: random reads of a 16 KiB page's first
// cache line and of one other line of it (a data page's header and a row's slot), each
// read's address taken from the read before, over a buffer about as large as Vorn's file
// for n rows, in huge pages as Vorn's cache is. Reads per second.
double MemoryFloor(uint64_t n) {
  constexpr size_t kPage = 16384, kHuge = size_t{1} << 21;
  const size_t pages = std::max<size_t>(1, n * 52 / (kPage - 40) + 1);
  const size_t bytes = (pages * kPage + kHuge - 1) / kHuge * kHuge;
  auto* buf = static_cast<uint8_t*>(std::aligned_alloc(kHuge, bytes));
  if (buf == nullptr) Die("no memory for the floor's buffer");
  madvise(buf, bytes, MADV_HUGEPAGE);
  std::memset(buf, 1, bytes);
  std::mt19937_64 rng(7);
  uint64_t x = 0;
  constexpr uint64_t kReads = 2000000;
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < kReads; i++) {
    // x & 1 is always 0, which the compiler cannot know: each read waits for the one before.
    const uint64_t r = rng() ^ (x & 1);
    const uint8_t* pg = buf + (r % pages) * kPage;
    x += pg[0] + pg[64 + ((r >> 32) % 255) * 64];
  }
  const double perSec = static_cast<double>(kReads) / Secs(t0);
  std::free(buf);
  return x == 0 ? 0 : perSec;
}

// Works on its own copy, so the caller's order is kept. v must not be empty, which holds because
// reps is at least 1. For an even count it takes the upper middle value: of 4 runs, the third
// smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int RunScale(int argc, char** argv) {
  std::vector<uint64_t> sizes = {1000000, 10000000, 20000000};
  int reps = 1;
  Options opt;
  bool runVorn = true, runLite = true;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      sizes.clear();
      for (const char* p = argv[++i]; *p != 0;) {
        char* end = nullptr;
        sizes.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != 0) break;
      }
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--engine" && i + 1 < argc) {
      const std::string e = argv[++i];
      runVorn = e == "vorn";
      runLite = e == "sqlite";
    } else if (a == "--until" && i + 1 < argc) {
      const std::string ph = argv[++i];
      opt.until = -1;
      for (int k = 0; k < kPhases; k++)
        if (ph == kNames[k]) opt.until = k;
    } else if (a == "--lookups" && i + 1 < argc) {
      opt.lookups = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--perf-ctl" && i + 1 < argc) {
      opt.perfCtl = argv[++i];
    } else {
      opt.until = -1;
    }
    if (opt.until < 0 || (!runVorn && !runLite)) {
      std::fprintf(stderr,
                   "usage: vorn-bench --scale [--rows N[,N...]] [--reps R] [--engine vorn|sqlite]\n"
                   "                          [--until ingest|lookup|warm|retention|window] [--lookups N] [--perf-ctl FIFO]\n");
      return 1;
    }
  }
  std::printf("Scale run: per size, median of %d run(s) (spread min..max); ops/s, retention in rows/s\n\n", reps);
  std::printf("%-10s %-10s %28s %28s %7s\n", "rows", "phase", "Vorn", "SQLite", "ratio");
  std::vector<std::array<double, kPhases>> vornAt;
  std::vector<double> floors;  // the machine's page reads per second at each size
  long bad = 0;
  for (uint64_t n : sizes) {
    if (n < 100000) Die("a size below 100,000 rows");
    std::vector<Result> v, s;
    // The engines take turns going first: an engine's child that follows the other's
    // gets the memory the other just gave back, and at 20M rows that alone moves Vorn's
    // lookups by a fifth here.
    for (int k = 0; k < reps; k++) {
      const bool vornFirst = k % 2 == 1;
      if (vornFirst) v.push_back(runVorn ? Child(true, n, opt) : Result{});
      s.push_back(runLite ? Child(false, n, opt) : Result{});
      if (!vornFirst) v.push_back(runVorn ? Child(true, n, opt) : Result{});
    }
    std::array<double, kPhases> vm{};
    for (int ph = 0; ph <= opt.until; ph++) {
      std::vector<double> a, b;
      for (auto& r : v) a.push_back(r.perSec[ph]);
      for (auto& r : s) b.push_back(r.perSec[ph]);
      vm[ph] = Median(a);
      char xs[64], ys[64];
      std::snprintf(xs, sizeof xs, "%.0f (%.0f..%.0f)", vm[ph], *std::min_element(a.begin(), a.end()),
                    *std::max_element(a.begin(), a.end()));
      std::snprintf(ys, sizeof ys, "%.0f (%.0f..%.0f)", Median(b), *std::min_element(b.begin(), b.end()),
                    *std::max_element(b.begin(), b.end()));
      std::printf("%-10llu %-10s %28s %28s %7.2f\n", static_cast<unsigned long long>(n), kNames[ph], xs, ys,
                  vm[ph] / Median(b));
    }
    if (opt.until >= kLookup) {
      floors.push_back(MemoryFloor(n));
      std::printf("%-10llu %-10s %28.0f   (dependent random reads of two lines of a 16 KiB page)\n",
                  static_cast<unsigned long long>(n), "floor", floors.back());
    }
    vornAt.push_back(vm);
    for (auto& r : v) bad += r.mismatches;
    for (auto& r : s) bad += r.mismatches;
    if (opt.until == kWindow)
      std::printf("%-10llu %-10s %13.1f -> %.1f MiB %15.1f -> %.1f MiB\n", static_cast<unsigned long long>(n), "window file",
                v[0].fileBefore / 1048576, v[0].fileAfter / 1048576, s[0].fileBefore / 1048576,
                s[0].fileAfter / 1048576);
  }
  if (vornAt.size() > 1) {
    std::printf("\nVorn at %llu rows against %llu rows:", static_cast<unsigned long long>(sizes.back()),
                static_cast<unsigned long long>(sizes.front()));
    for (int ph = 0; ph <= opt.until; ph++) std::printf("  %s %.2f", kNames[ph], vornAt.back()[ph] / vornAt.front()[ph]);
    if (!floors.empty()) std::printf("  (floor %.2f)", floors.back() / floors.front());
    std::printf("\n");
  }
  if (bad) std::printf("\nWARNING: %ld lookups or deletes did not find what they should\n", bad);
  return bad ? 1 : 0;
}

}  // namespace vorn::bench
