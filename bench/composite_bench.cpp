// vorn-bench --composite [--rows N] [--reps R] [--engine vorn|sqlite|both] [--phase grow|late|both]:
// the composite index as it grows, and its lookups on a table with late rows, Vorn and
// SQLite in the same run (--engine runs one side alone, for profiling; --phase one phase).
//
// N rows (default 1M) of (TS 8 bytes, Code 16-byte string, Val 4 bytes) arrive in time
// order with codes in no order, into a table with a time index on TS and a composite index
// on Code (SQLite: ts the rowid key, an index on code); each side commits once at the end
// (Vorn's dirtyThreshold 0) and caches up to about 800 MiB of pages. Every repetition of
// each engine runs in a child process of its own (bench/child.h), as an application
// inserting into a new file would: neither inherits the other's heap or freed memory.
// Printed: the insert rate of the first and of the last 100,000 rows (the commit apart) and
// their ratio (goal: the last no slower than 1.2x the first), the rate of all rows with the
// commit, then lookups by code. Each figure is the median
// of R runs (default 3) with its spread (min..max).
//
// VORN_BENCH_WINDOWS=1 prints the rate of every window of 100,000 inserts (stderr).
//
// The late phase: N / 5 rows (default 200,000) arrive in time order except every 50th,
// which is late (its timestamp half the table back), into the same table; then 20,000
// lookups by code of random rows, and 2,000 of late rows alone.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/child.h"
#include "common/byte_order.h"
#include "vorn/db.h"

namespace vorn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A code in no order of i: a 64-bit mix of i spread over the 16 bytes.
Bytes CodeOf(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  Bytes b(16, 0);
  util::StoreBE64(b, 0, x);
  util::StoreBE64(b, 8, i);
  return b;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Run {
  double first = 0, last = 0, total = 0, lookups = 0;  // rows (lookups) per second
};
// The late phase: lookups per second of random rows and of late rows alone.
struct LateRun {
  double any = 0, late = 0;
};

struct Stat {
  double median, lo, hi;
};
Stat Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

constexpr uint64_t kWindow = 100000;
constexpr uint64_t kLookups = 100000;
constexpr uint64_t kLateEvery = 50;  // every 50th row of the late phase is late
constexpr uint64_t kLateLookups = 20000, kLateOnly = 2000;

// The timestamp of row i (from 1) of the late phase: i * 10, or, for a late row, half the
// table back (unique: the others end in 0).
uint64_t LateTs(uint64_t i) { return i % kLateEvery == 0 ? (i / 2) * 10 + 5 : i * 10; }
// The rows looked up: random ones, then late ones alone.
std::vector<uint64_t> LatePicks(uint64_t n, uint64_t count, bool lateOnly) {
  std::mt19937_64 rng(lateOnly ? 11 : 13);
  std::vector<uint64_t> v;
  for (uint64_t k = 0; k < count; k++) {
    uint64_t i = rng() % n + 1;
    if (lateOnly) i = (rng() % (n / kLateEvery) + 1) * kLateEvery;
    v.push_back(i);
  }
  return v;
}

// A new Vorn file at p with the table, its time index and the composite index on code.
std::pair<std::unique_ptr<DB>, Table*> OpenVorn(const fs::path& p, const Options& o) {
  auto [db, err] = DB::Open(p.string(), o);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Message().c_str());
    std::exit(1);
  }
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_16byte, "Code"}, {FieldType_4byte, "Val"}};
  Table* t = db->CreateTable("T", fields).first;
  t->CreateIndex("ts", IndexTypeTime, {0});
  t->CreateIndex("code", IndexTypeCompose, {1});
  return {std::move(db), t};
}

Run VornOnce(const fs::path& p, uint64_t n) {
  fs::remove(p);
  Options o;
  o.autoCommitDelay = std::chrono::hours(1);
  o.maxCommitDelay = std::chrono::hours(1);  // no timed commit while the rows arrive
  o.dirtyThreshold = 0;                      // one commit, at the end
  auto [db, t] = OpenVorn(p, o);
  Run r;
  // VORN_BENCH_WINDOWS=1: the rate of every window of 100,000 inserts, on stderr.
  const bool windows = std::getenv("VORN_BENCH_WINDOWS") != nullptr;
  auto start = Clock::now(), windowStart = start, each = start;
  for (uint64_t i = 1; i <= n; i++) {
    if (i == n - kWindow + 1) windowStart = Clock::now();
    if (Error e = t->InsertRow({{"TS", i}, {"Code", CodeOf(i)}, {"Val", static_cast<int32_t>(i)}}).second) {
      std::fprintf(stderr, "insert %llu: %s\n", static_cast<unsigned long long>(i), e.Message().c_str());
      std::exit(1);
    }
    if (i == kWindow) r.first = kWindow / Seconds(start, Clock::now());
    if (windows && i % kWindow == 0) {
      const auto now = Clock::now();
      std::fprintf(stderr, " %.0fk", kWindow / Seconds(each, now) / 1000);
      each = now;
    }
  }
  if (windows) std::fprintf(stderr, "\n");
  r.last = kWindow / Seconds(windowStart, Clock::now());
  if (Error e = db->Commit()) std::fprintf(stderr, "commit: %s\n", e.Message().c_str());
  r.total = n / Seconds(start, Clock::now());
  std::mt19937_64 rng(7);
  auto ls = Clock::now();
  for (uint64_t i = 0; i < kLookups; i++) {
    auto [row, lerr] = t->SearchByIndex("code", CodeOf(rng() % n + 1));
    if (lerr) {
      std::fprintf(stderr, "lookup: %s\n", lerr.Message().c_str());
      std::exit(1);
    }
  }
  r.lookups = kLookups / Seconds(ls, Clock::now());
  db->Close();
  fs::remove(p);
  return r;
}

LateRun VornLate(const fs::path& p, uint64_t n) {
  fs::remove(p);
  Options o;
  o.autoCommitDelay = std::chrono::hours(1);
  auto [db, t] = OpenVorn(p, o);
  for (uint64_t i = 1; i <= n; i++) {
    if (Error e = t->InsertRow({{"TS", LateTs(i)}, {"Code", CodeOf(i)}, {"Val", static_cast<int32_t>(i)}}).second) {
      std::fprintf(stderr, "insert %llu: %s\n", static_cast<unsigned long long>(i), e.Message().c_str());
      std::exit(1);
    }
  }
  if (Error e = db->Commit()) std::fprintf(stderr, "commit: %s\n", e.Message().c_str());
  LateRun r;
  for (bool lateOnly : {false, true}) {
    const std::vector<uint64_t> picks = LatePicks(n, lateOnly ? kLateOnly : kLateLookups, lateOnly);
    auto ls = Clock::now();
    for (uint64_t i : picks) {
      auto [row, lerr] = t->SearchByIndex("code", CodeOf(i));
      if (lerr) {
        std::fprintf(stderr, "lookup: %s\n", lerr.Message().c_str());
        std::exit(1);
      }
    }
    (lateOnly ? r.late : r.any) = picks.size() / Seconds(ls, Clock::now());
  }
  db->Close();
  fs::remove(p);
  return r;
}

// A new SQLite file at p with the table and its index on code, in WAL mode with a page
// cache as large as Vorn's buffer pool (about 800 MiB), so neither side spills.
sqlite3* OpenSqlite(const fs::path& p) {
  fs::remove(p);
  sqlite3* s = nullptr;
  sqlite3_open(p.string().c_str(), &s);
  sqlite3_exec(s, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-800000;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(s, "CREATE TABLE T(ts INTEGER PRIMARY KEY, code BLOB, val INTEGER); CREATE INDEX tc ON T(code);",
               nullptr, nullptr, nullptr);
  return s;
}

LateRun SqliteLate(const fs::path& p, uint64_t n) {
  sqlite3* s = OpenSqlite(p);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO T VALUES(?,?,?)", -1, &ins, nullptr);
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t i = 1; i <= n; i++) {
    Bytes c = CodeOf(i);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(LateTs(i)));
    sqlite3_bind_blob(ins, 2, c.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, static_cast<int>(i));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(s, "SELECT ts, code, val FROM T WHERE code = ?", -1, &sel, nullptr);
  LateRun r;
  for (bool lateOnly : {false, true}) {
    const std::vector<uint64_t> picks = LatePicks(n, lateOnly ? kLateOnly : kLateLookups, lateOnly);
    auto ls = Clock::now();
    for (uint64_t i : picks) {
      Bytes c = CodeOf(i);
      sqlite3_bind_blob(sel, 1, c.data(), 16, SQLITE_TRANSIENT);
      if (sqlite3_step(sel) != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite lookup found nothing\n");
        std::exit(1);
      }
      sqlite3_reset(sel);
    }
    (lateOnly ? r.late : r.any) = picks.size() / Seconds(ls, Clock::now());
  }
  sqlite3_finalize(sel);
  sqlite3_close(s);
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return r;
}

Run SqliteOnce(const fs::path& p, uint64_t n) {
  sqlite3* s = OpenSqlite(p);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO T VALUES(?,?,?)", -1, &ins, nullptr);
  Run r;
  auto start = Clock::now(), windowStart = start;
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t i = 1; i <= n; i++) {
    if (i == n - kWindow + 1) windowStart = Clock::now();
    Bytes c = CodeOf(i);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(ins, 2, c.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, static_cast<int>(i));
    sqlite3_step(ins);
    sqlite3_reset(ins);
    if (i == kWindow) r.first = kWindow / Seconds(start, Clock::now());
  }
  r.last = kWindow / Seconds(windowStart, Clock::now());
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  r.total = n / Seconds(start, Clock::now());
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(s, "SELECT ts, code, val FROM T WHERE code = ?", -1, &sel, nullptr);
  std::mt19937_64 rng(7);
  auto ls = Clock::now();
  for (uint64_t i = 0; i < kLookups; i++) {
    Bytes c = CodeOf(rng() % n + 1);
    sqlite3_bind_blob(sel, 1, c.data(), 16, SQLITE_TRANSIENT);
    if (sqlite3_step(sel) != SQLITE_ROW) {
      std::fprintf(stderr, "sqlite lookup found nothing\n");
      std::exit(1);
    }
    sqlite3_reset(sel);
  }
  r.lookups = kLookups / Seconds(ls, Clock::now());
  sqlite3_finalize(sel);
  sqlite3_close(s);
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return r;
}

// One figure of both sides (either may be missing: --engine).
void Line(const char* what, const std::vector<double>& v, const std::vector<double>& s) {
  std::printf("  %-32s", what);
  if (!v.empty()) {
    Stat a = Of(v);
    std::printf(" vorn %10.0f/s (%.0f..%.0f)", a.median, a.lo, a.hi);
  }
  if (!s.empty()) {
    Stat b = Of(s);
    std::printf("   sqlite %10.0f/s (%.0f..%.0f)", b.median, b.lo, b.hi);
  }
  if (!v.empty() && !s.empty()) std::printf("   ratio %.2f", Of(v).median / Of(s).median);
  std::printf("\n");
}

}  // namespace

int RunCompositeBench(int argc, char** argv) {
  uint64_t n = 1000000;
  int reps = 3;
  bool vorn = true, sqlite = true, grow = true, late = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) n = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--engine") == 0) {
      vorn = std::strcmp(argv[i + 1], "sqlite") != 0;
      sqlite = std::strcmp(argv[i + 1], "vorn") != 0;
    }
    if (std::strcmp(argv[i], "--phase") == 0) {
      grow = std::strcmp(argv[i + 1], "late") != 0;
      late = std::strcmp(argv[i + 1], "grow") != 0;
    }
  }
  if (n < 2 * kWindow) n = 2 * kWindow;
  fs::path dir = fs::temp_directory_path() / ("vorn-composite-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (grow) {
    std::vector<double> vf, vl, vt, vk, vs, sf, sl, st, sk, ss;
    for (int r = 0; r < reps; r++) {
      if (vorn) {
        const Run v = InChild("vorn run", [&] { return VornOnce(dir / "c.vorn", n); });
        vf.push_back(v.first);
        vl.push_back(v.last);
        vt.push_back(v.total);
        vk.push_back(v.lookups);
        vs.push_back(v.first / v.last);
      }
      if (sqlite) {
        const Run s = InChild("sqlite run", [&] { return SqliteOnce(dir / "c.sqlite", n); });
        sf.push_back(s.first);
        sl.push_back(s.last);
        st.push_back(s.total);
        sk.push_back(s.lookups);
        ss.push_back(s.first / s.last);
      }
    }
    std::printf("composite index, %llu rows in no key order, one commit, median of %d (min..max):\n",
                static_cast<unsigned long long>(n), reps);
    Line("inserts, first 100,000", vf, sf);
    Line("inserts, last 100,000", vl, sl);
    Line("inserts, all rows and commit", vt, st);
    Line("lookups by code", vk, sk);
    std::printf("  last 100,000 took x the first  ");
    if (vorn) {
      Stat a = Of(vs);
      std::printf("vorn %.2f (%.2f..%.2f, goal <= 1.2)   ", a.median, a.lo, a.hi);
    }
    if (sqlite) {
      Stat b = Of(ss);
      std::printf("sqlite %.2f (%.2f..%.2f)", b.median, b.lo, b.hi);
    }
    std::printf("\n");
  }
  if (late) {
    const uint64_t m = n / 5;
    std::vector<double> va, vl, sa, sl;
    for (int r = 0; r < reps; r++) {
      if (vorn) {
        const LateRun v = InChild("vorn late run", [&] { return VornLate(dir / "l.vorn", m); });
        va.push_back(v.any);
        vl.push_back(v.late);
      }
      if (sqlite) {
        const LateRun s = InChild("sqlite late run", [&] { return SqliteLate(dir / "l.sqlite", m); });
        sa.push_back(s.any);
        sl.push_back(s.late);
      }
    }
    std::printf("composite lookups, %llu rows, every %llu-th late, median of %d (min..max):\n",
                static_cast<unsigned long long>(m), static_cast<unsigned long long>(kLateEvery), reps);
    Line("lookups by code, any row", va, sa);
    Line("lookups by code, late rows", vl, sl);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace vorn::bench
