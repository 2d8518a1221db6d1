/*
 * Runs one fixed sequence of row operations against SQLite and Vorn and prints their speed, reopen
 * time, file size and peak memory side by side. RunWorkload reads the flags, builds a single Plan
 * and hands it to RunChild, which runs RunSqlite or RunVorn in a child process with its own
 * directory. Both runs must keep the same phases, commit points and timer boundaries, or the
 * ratios lose their meaning. Each returns a Result, and the driver reduces the repetitions to
 * medians. An engine error ends the process through Die, while a wrong lookup is only counted and
 * turns the exit status into 1.
 */
#include "bench/workload.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/child.h"
#include "common/byte_order.h"
#include "vorn/db.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  uint64_t ts;
  std::array<uint8_t, 32> name;
  int16_t age;
};

// The phases of W, in the order they run and are reported.
enum Phase { kIngest, kLookup, kUpdate, kDelete, kReopen, kSmall, kPhases };
// Indexed by Phase, so the order must match the enum. kPhases comes last there and gives the
// length of this table and of opsPerSec.
const char* const kPhaseNames[kPhases] = {"ingest", "lookup", "update", "delete", "reopen", "small commits"};

struct Plan {
  std::vector<Row> rows;          // ingested in this order (ts ascending)
  std::vector<uint64_t> lookups;  // 100,000 random existing ts
  std::vector<Row> updates;       // 10,000 distinct rows with new name and age
  std::vector<uint64_t> deletes;  // 10,000 other distinct ts
  std::vector<Row> small;         // 1,000 rows above the existing ones
};

// Plain numbers without pointers, so the values keep their meaning when they pass from the child
// to the parent. The engine runs leave peakRssKiB at 0; RunChild fills it in.
struct Result {
  double opsPerSec[kPhases] = {};
  double reopenMs = 0;
  double fileBytes = 0;
  double peakRssKiB = 0;
  long mismatches = 0;  // lookups that did not return the expected row
};

// The array starts zeroed, so the bytes after the text are defined and all 32 can be stored. The
// salt tells old from new: row 5 is name-5-0 at ingest and would become name-5-1 in an update.
std::array<uint8_t, 32> NameOf(uint64_t i, uint32_t salt) {
  std::array<uint8_t, 32> n{};
  std::snprintf(reinterpret_cast<char*>(n.data()), n.size(), "name-%llu-%u", static_cast<unsigned long long>(i), salt);
  return n;
}

// The seed is fixed, so the same n gives the same plan with the same standard library, and
// repetitions and engines do identical work.
Plan MakePlan(size_t n) {
  Plan p;
  p.rows.reserve(n);
  for (size_t i = 0; i < n; i++) p.rows.push_back({1000 * (i + 1), NameOf(i, 0), static_cast<int16_t>(i % 100)});
  std::mt19937_64 rng(42);
  p.lookups.resize(100000);
  // Drawn with replacement, so a ts can occur more than once.
  for (auto& ts : p.lookups) ts = p.rows[rng() % n].ts;
  std::vector<size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  // Updates take the first k entries of the shuffled order and deletes the next k, so no row is in
  // both. The cap of n / 2 keeps perm[k + i] in range: 1,000,000 rows give k = 10,000, while 2,000
  // rows give 1,000.
  size_t k = std::min<size_t>(10000, n / 2);
  for (size_t i = 0; i < k; i++) {
    const Row& r = p.rows[perm[i]];
    p.updates.push_back({r.ts, NameOf(perm[i], 1), static_cast<int16_t>(r.age + 1)});
    p.deletes.push_back(p.rows[perm[k + i]].ts);
  }
  // Starts one step above the last ingested ts, so no key collides: with 2,000 rows the last is
  // 2,000,000 and the first here is 2,001,000.
  for (size_t i = 0; i < 1000; i++) p.small.push_back({1000 * (n + 1 + i), NameOf(n + i, 0), 7});
  return p;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A file that cannot be examined counts as 0 bytes, which lets the caller add a -wal file that may
// no longer exist.
double FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

// _Exit skips destructors, exit handlers and the flushing of stdio buffers, so a child cannot
// print output it inherited from the parent.
void Die(const std::string& what) {
  std::fprintf(stderr, "vorn-bench: %s\n", what.c_str());
  std::_Exit(2);
}

// ---- SQLite -------------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt *ins = nullptr, *sel = nullptr, *upd = nullptr, *del = nullptr;

  void Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) Die(std::string("sqlite: ") + msg);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    return s;
  }
  void Open(const std::string& path, bool create) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    // With WAL, FULL syncs the log at every commit, which is what makes the small commits durable.
    // The setting belongs to the connection, so it is made again on reopen.
    Exec("PRAGMA synchronous=FULL");
    // INTEGER PRIMARY KEY makes ts the rowid, so lookups need no separate index. The table must
    // exist before the statements below are prepared against it.
    if (create) Exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, name BLOB NOT NULL, age INTEGER NOT NULL)");
    ins = Prepare("INSERT INTO t(ts, name, age) VALUES (?, ?, ?)");
    sel = Prepare("SELECT ts, name, age FROM t WHERE ts = ?");
    upd = Prepare("UPDATE t SET name = ?, age = ? WHERE ts = ?");
    del = Prepare("DELETE FROM t WHERE ts = ?");
  }
  void Close() {
    // Statements must be finalized first, because sqlite3_close refuses to close a connection that
    // still has some.
    for (auto* s : {ins, sel, upd, del}) sqlite3_finalize(s);
    sqlite3_close(db);
    db = nullptr;
  }
  // For statements that return no rows. The reset is required before the next bind, which SQLite
  // rejects on a statement that is still active.
  void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  void Insert(const Row& r) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(r.ts));
    // SQLITE_STATIC means SQLite does not copy the blob, so r must live until Step has run.
    sqlite3_bind_blob(ins, 2, r.name.data(), r.name.size(), SQLITE_STATIC);
    sqlite3_bind_int(ins, 3, r.age);
    Step(ins);
  }
  // Columns are copied out before the reset, since the blob pointer is invalid after it. An SQLite
  // error also yields false, so callers count it as a mismatch.
  bool Lookup(uint64_t ts, Row& out) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(ts));
    bool found = sqlite3_step(sel) == SQLITE_ROW;
    if (found) {
      out.ts = static_cast<uint64_t>(sqlite3_column_int64(sel, 0));
      const void* b = sqlite3_column_blob(sel, 1);
      std::memcpy(out.name.data(), b, std::min<int>(32, sqlite3_column_bytes(sel, 1)));
      out.age = static_cast<int16_t>(sqlite3_column_int(sel, 2));
    }
    sqlite3_reset(sel);
    return found;
  }
};

Result RunSqlite(const Plan& p, const std::string& dir) {
  Result res;
  std::string path = dir + "/w.sqlite";
  Sqlite s;
  s.Open(path, true);

  auto t0 = Clock::now();
  // One transaction covers all rows, and its commit falls inside the timed span, as in RunVorn.
  s.Exec("BEGIN");
  for (const Row& r : p.rows) s.Insert(r);
  s.Exec("COMMIT");
  auto t1 = Clock::now();
  res.opsPerSec[kIngest] = p.rows.size() / Seconds(t0, t1);

  Row got{};
  t0 = Clock::now();
  for (uint64_t ts : p.lookups)
    if (!s.Lookup(ts, got) || got.ts != ts) res.mismatches++;
  t1 = Clock::now();
  res.opsPerSec[kLookup] = p.lookups.size() / Seconds(t0, t1);

  t0 = Clock::now();
  s.Exec("BEGIN");
  for (const Row& r : p.updates) {
    sqlite3_bind_blob(s.upd, 1, r.name.data(), r.name.size(), SQLITE_STATIC);
    sqlite3_bind_int(s.upd, 2, r.age);
    sqlite3_bind_int64(s.upd, 3, static_cast<sqlite3_int64>(r.ts));
    s.Step(s.upd);
  }
  s.Exec("COMMIT");
  t1 = Clock::now();
  res.opsPerSec[kUpdate] = p.updates.size() / Seconds(t0, t1);

  t0 = Clock::now();
  s.Exec("BEGIN");
  for (uint64_t ts : p.deletes) {
    sqlite3_bind_int64(s.del, 1, static_cast<sqlite3_int64>(ts));
    s.Step(s.del);
  }
  s.Exec("COMMIT");
  t1 = Clock::now();
  res.opsPerSec[kDelete] = p.deletes.size() / Seconds(t0, t1);

  // The reopen time covers closing, opening and a first lookup. Closing the last connection also
  // checkpoints the WAL, so that work is included. A span of 0.01 s is reported as 10 ms and 100
  // ops/s.
  t0 = Clock::now();
  s.Close();
  s.Open(path, false);
  if (!s.Lookup(p.rows.front().ts, got)) res.mismatches++;
  t1 = Clock::now();
  res.reopenMs = Seconds(t0, t1) * 1000;
  res.opsPerSec[kReopen] = 1 / Seconds(t0, t1);

  t0 = Clock::now();
  for (const Row& r : p.small) s.Insert(r);  // autocommit: one durable commit each
  t1 = Clock::now();
  res.opsPerSec[kSmall] = p.small.size() / Seconds(t0, t1);

  // Moves what is left in the WAL into the main file before the size is taken, outside any timed
  // phase.
  s.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  s.Close();
  res.fileBytes = FileSize(path) + FileSize(path + "-wal");
  return res;
}

// ---- Vorn ---------------------------------------------------------------------------------

std::vector<FieldValue> Values(const Row& r) {
  // The order matches the fields given to CreateTable, and VornLookup reads the values back by the
  // same positions.
  return {FieldValue{"TS", r.ts}, FieldValue{"Name", Bytes(r.name.begin(), r.name.end())},
          FieldValue{"Age", r.age}};
}

Bytes Key(uint64_t ts) { return util::EncodeBE64(ts); }

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

bool VornLookup(Table& t, uint64_t ts, Row& out) {
  auto [vals, err] = t.SearchByIndex("idx_ts", Key(ts));
  if (err || vals.size() != 3) return false;
  // std::get throws if the value holds another type, so these types must agree with the ones
  // Values stores.
  out.ts = std::get<uint64_t>(vals[0].Value);
  const auto& name = std::get<Bytes>(vals[1].Value);
  std::copy_n(name.begin(), std::min<size_t>(32, name.size()), out.name.begin());
  out.age = std::get<int16_t>(vals[2].Value);
  return true;
}

Result RunVorn(const Plan& p, const std::string& dir) {
  Result res;
  std::string path = dir + "/w.vorn";
  auto [db, err] = DB::Open(path);
  Check(err, "open");
  std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"},
                                          {FieldType_32byte, "Name"},
                                          {FieldType_2byte, "Age"}};
  auto [table, cerr] = db->CreateTable("t", fields);
  Check(cerr, "create table");
  Check(table->CreateIndex("idx_ts", IndexTypeTime, {0}), "create index");
  // Commits the table and index before the timer starts, so ingest measures rows only.
  Check(db->Commit(), "commit");

  auto t0 = Clock::now();
  for (const Row& r : p.rows) Check(table->InsertRow(Values(r)).second, "insert");
  Check(db->Commit(), "commit");
  auto t1 = Clock::now();
  res.opsPerSec[kIngest] = p.rows.size() / Seconds(t0, t1);

  Row got{};
  t0 = Clock::now();
  for (uint64_t ts : p.lookups)
    if (!VornLookup(*table, ts, got) || got.ts != ts) res.mismatches++;
  t1 = Clock::now();
  res.opsPerSec[kLookup] = p.lookups.size() / Seconds(t0, t1);

  t0 = Clock::now();
  // Values supplies all three fields, but TS equals the key, so only name and age change.
  for (const Row& r : p.updates) Check(table->UpdateRow("idx_ts", Key(r.ts), Values(r)), "update");
  Check(db->Commit(), "commit");
  t1 = Clock::now();
  res.opsPerSec[kUpdate] = p.updates.size() / Seconds(t0, t1);

  t0 = Clock::now();
  for (uint64_t ts : p.deletes) Check(table->DeleteRow("idx_ts", Key(ts)), "delete");
  Check(db->Commit(), "commit");
  t1 = Clock::now();
  res.opsPerSec[kDelete] = p.deletes.size() / Seconds(t0, t1);

  t0 = Clock::now();
  Check(db->Close(), "close");
  // The old database is closed and destroyed before the same path is opened again. Its table
  // pointer must not be used from here on, hence the new one from db2.
  db.reset();
  auto [db2, err2] = DB::Open(path);
  Check(err2, "reopen");
  Table* t2 = db2->GetTable("t");
  if (t2 == nullptr) Die("table t missing after reopen");
  if (!VornLookup(*t2, p.rows.front().ts, got)) res.mismatches++;
  t1 = Clock::now();
  res.reopenMs = Seconds(t0, t1) * 1000;
  res.opsPerSec[kReopen] = 1 / Seconds(t0, t1);

  t0 = Clock::now();
  for (const Row& r : p.small) {
    Check(t2->InsertRow(Values(r)).second, "insert");
    // One commit per row, the counterpart of SQLite's autocommit in the same phase.
    Check(db2->Commit(), "commit");
  }
  t1 = Clock::now();
  res.opsPerSec[kSmall] = p.small.size() / Seconds(t0, t1);

  Check(db2->Close(), "close");
  res.fileBytes = FileSize(path);
  return res;
}

// ---- Driver -------------------------------------------------------------------------------

// Runs one engine in a child process; its result comes back through a pipe and its peak
// resident memory from wait4.
Result RunChild(bool vorn, const Plan& p) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/vorn-bench-" + std::to_string(getpid()) +
                    (vorn ? "-v" : "-s");
  // Repetitions reuse this path, and a leftover database would make the table creation fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  double peak = 0;
  Result r = InChild(vorn ? "vorn child" : "sqlite child", [&] { return vorn ? RunVorn(p, dir) : RunSqlite(p, dir); },
                     &peak);
  r.peakRssKiB = peak;
  std::filesystem::remove_all(dir);
  return r;
}

struct Stat {
  double median, lo, hi;
};
// Takes a copy because it sorts. v must not be empty, which the check on reps ensures. Three runs
// give the middle value; four give the upper of the two middle ones.
Stat Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int RunWorkload(int argc, char** argv) {
  size_t rows = 1000000;
  int reps = 3;
  // Later flags override earlier ones, and a flag that lacks its value falls through to the usage
  // message.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") rows = 100000;
    else if (a == "--rows" && i + 1 < argc) rows = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: vorn-bench [--rows N | --quick] [--reps R] | --micro [benchmark flags]\n");
      return 1;
    }
  }
  // Text that is not a number parses as 0 and is refused here.
  if (rows < 2000 || reps < 1) Die("need at least 2000 rows and one repetition");
  // Flush before forking, so that buffered output is not printed twice.
  std::fflush(stdout);
  Plan plan = MakePlan(rows);
  std::vector<Result> v, s;
  // Alternating the engines spreads slow changes in the machine's state over both.
  for (int i = 0; i < reps; i++) {
    s.push_back(RunChild(false, plan));
    v.push_back(RunChild(true, plan));
  }
  std::printf("Workload W: %zu rows, median of %d runs (spread min..max)\n\n", rows, reps);
  std::printf("%-14s %26s %26s %8s\n", "phase", "Vorn ops/s", "SQLite ops/s", "ratio");
  for (int ph = 0; ph < kPhases; ph++) {
    std::vector<double> a, b;
    for (auto& r : v) a.push_back(r.opsPerSec[ph]);
    for (auto& r : s) b.push_back(r.opsPerSec[ph]);
    Stat x = Summarise(a), y = Summarise(b);
    char xs[64], ys[64];
    std::snprintf(xs, sizeof xs, "%.0f (%.0f..%.0f)", x.median, x.lo, x.hi);
    std::snprintf(ys, sizeof ys, "%.0f (%.0f..%.0f)", y.median, y.lo, y.hi);
    std::printf("%-14s %26s %26s %8.2f\n", kPhaseNames[ph], xs, ys, x.median / y.median);
  }
  // Each figure gets its own median, so the printed values need not come from the same run.
  auto med = [](std::vector<Result>& rs, auto f) {
    std::vector<double> d;
    for (auto& r : rs) d.push_back(f(r));
    return Summarise(d).median;
  };
  double vr = med(v, [](const Result& r) { return r.reopenMs; });
  double sr = med(s, [](const Result& r) { return r.reopenMs; });
  double vf = med(v, [](const Result& r) { return r.fileBytes; });
  double sf = med(s, [](const Result& r) { return r.fileBytes; });
  double vm = med(v, [](const Result& r) { return r.peakRssKiB; });
  double sm = med(s, [](const Result& r) { return r.peakRssKiB; });
  // Here a ratio below 1 favours Vorn, whereas in the ops/s table above it is a ratio over 1.
  std::printf("\n%-14s %18.2f ms %20.2f ms %8.2f\n", "reopen time", vr, sr, vr / sr);
  std::printf("%-14s %18.1f MiB %19.1f MiB %8.2f\n", "file size", vf / 1048576, sf / 1048576, vf / sf);
  std::printf("%-14s %18.1f MiB %19.1f MiB %8.2f\n", "peak memory", vm / 1024, sm / 1024, vm / sm);
  // Sums over every repetition of both engines, so a single bad lookup is enough for exit status
  // 1.
  long bad = 0;
  for (auto& r : v) bad += r.mismatches;
  for (auto& r : s) bad += r.mismatches;
  if (bad) std::printf("\nWARNING: %ld lookups did not return the expected row\n", bad);
  return bad ? 1 : 0;
}

}  // namespace vorn::bench
