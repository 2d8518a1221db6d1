// vorn-bench --write [--rows N] [--reps R]
//
//   ingest      N rows (TS int64, Name 32 bytes, Age int16) into a table with a time
//               index, durable at the end. Vorn: an Appender (batches of 8192 rows, one
//               statement each) and InsertRows over spans of 8192 rows; SQLite at its best:
//               one transaction and one prepared statement.
//               When the build found LMDB (liblmdb-dev), the same rows also go into an
//               LMDB database, a memory-mapped B+tree store: key = the big-endian
//               timestamp, value = Name and Age, mdb_put in one write transaction (plain,
//               and with MDB_APPEND, its path for keys arriving in order), then a durable
//               commit.
//   index       an index on Age built over the N rows already there (Vorn: a B+tree index
//               with its back-fill, then a commit; SQLite: CREATE INDEX).
//
// Each figure is the median of R runs with the spread (min..max); runs alternate between
// the engines. Rates are rows per second.
#include "bench/write_bench.h"

#include <sqlite3.h>
#ifdef VORN_HAVE_LMDB
#include <lmdb.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn/db.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct WRow {
  uint64_t ts;
  std::array<uint8_t, 32> name;
  int16_t age;
};

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vorn-bench --write: %s\n", what.c_str());
  std::_Exit(2);
}
void Check(const Error& e, const char* what) {
  if (e) Fail(std::string(what) + ": " + e.Message());
}

std::vector<WRow> MakeRows(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<WRow> rows(n);
  for (size_t i = 0; i < n; i++) {
    rows[i].ts = 1'700'000'000'000ull + i * 1000;
    for (auto& b : rows[i].name) b = static_cast<uint8_t>('a' + rng() % 26);
    rows[i].age = static_cast<int16_t>(rng() % 30000);
  }
  return rows;
}

struct Rates {
  double appender = 0, insertRows = 0, sqliteIngest = 0, vornIndex = 0, sqliteIndex = 0;
  double lmdbPut = 0, lmdbAppend = 0;
};

std::string FreshDir(const char* tag) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/vorn-wbench-" + std::to_string(getpid()) + tag;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

// Ingest through the appender or InsertRows; with index, also times the index build.
void RunVorn(const std::vector<WRow>& rows, bool appender, Rates& r) {
  const std::string dir = FreshDir(appender ? "-va" : "-vr");
  auto [db, err] = DB::Open(dir + "/w.vorn");
  Check(err, "open");
  auto [t, terr] = db->CreateTable("t", kFields);
  Check(terr, "create table");
  Check(t->CreateIndex("idx_ts", IndexTypeTime, {0}), "create index");
  Check(db->Commit(), "commit");
  auto t0 = Clock::now();
  if (appender) {
    auto [app, aerr] = t->NewAppender({"TS", "Name", "Age"});
    Check(aerr, "appender");
    std::vector<Value> vals(3);
    for (const WRow& w : rows) {
      vals[0] = w.ts;
      vals[1] = Bytes(w.name.begin(), w.name.end());
      vals[2] = w.age;
      Check(app.Append(vals), "append");
    }
    Check(app.Flush(), "flush");
  } else {
    std::vector<std::vector<FieldValue>> batch;
    for (size_t i = 0; i < rows.size(); i += 8192) {
      batch.clear();
      for (size_t j = i; j < std::min(rows.size(), i + 8192); j++) {
        batch.push_back({{"TS", rows[j].ts}, {"Name", Bytes(rows[j].name.begin(), rows[j].name.end())}, {"Age", rows[j].age}});
      }
      Check(t->InsertRows(batch).second, "insert rows");
    }
  }
  Check(db->Commit(), "commit");
  const double ingest = rows.size() / Since(t0);
  (appender ? r.appender : r.insertRows) = ingest;
  if (appender) {
    t0 = Clock::now();
    Check(t->CreateIndex("idx_age", IndexTypeBTree, {2}), "index build");
    Check(db->Commit(), "commit");
    r.vornIndex = rows.size() / Since(t0);
  }
  Check(db->Close(), "close");
  std::filesystem::remove_all(dir);
}

void RunSqlite(const std::vector<WRow>& rows, Rates& r) {
  const std::string dir = FreshDir("-s");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/w.db").c_str(), &db) != SQLITE_OK) Fail("sqlite open");
  auto exec = [db](const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) Fail(std::string("sqlite: ") + msg);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, name BLOB NOT NULL, age INTEGER NOT NULL)");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(ts, name, age) VALUES (?, ?, ?)", -1, &ins, nullptr) != SQLITE_OK) {
    Fail(sqlite3_errmsg(db));
  }
  auto t0 = Clock::now();
  exec("BEGIN");
  for (const WRow& w : rows) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(w.ts));
    sqlite3_bind_blob(ins, 2, w.name.data(), static_cast<int>(w.name.size()), SQLITE_STATIC);
    sqlite3_bind_int(ins, 3, w.age);
    if (sqlite3_step(ins) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  exec("COMMIT");
  r.sqliteIngest = rows.size() / Since(t0);
  sqlite3_finalize(ins);
  t0 = Clock::now();
  exec("CREATE INDEX idx_age ON t(age)");
  r.sqliteIndex = rows.size() / Since(t0);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

#ifdef VORN_HAVE_LMDB
// The rows into a fresh LMDB environment in one write transaction, committed durably.
void RunLmdb(const std::vector<WRow>& rows, bool append, Rates& r) {
  const std::string dir = FreshDir(append ? "-la" : "-lp");
  auto check = [](int rc, const char* what) {
    if (rc != MDB_SUCCESS) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  };
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "env");
  check(mdb_env_set_mapsize(env, size_t{8} << 30), "map size");
  check(mdb_env_open(env, dir.c_str(), 0, 0644), "open");
  auto t0 = Clock::now();
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  MDB_dbi dbi;
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  std::array<uint8_t, 8> key;
  std::array<uint8_t, 34> val;
  for (const WRow& w : rows) {
    for (int b = 0; b < 8; b++) key[b] = static_cast<uint8_t>(w.ts >> (56 - 8 * b));
    std::copy(w.name.begin(), w.name.end(), val.begin());
    val[32] = static_cast<uint8_t>(static_cast<uint16_t>(w.age) >> 8);
    val[33] = static_cast<uint8_t>(w.age);
    MDB_val k{key.size(), key.data()}, v{val.size(), val.data()};
    check(mdb_put(txn, dbi, &k, &v, append ? MDB_APPEND : 0), "put");
  }
  check(mdb_txn_commit(txn), "commit");
  (append ? r.lmdbAppend : r.lmdbPut) = rows.size() / Since(t0);
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}
#endif

struct Stat {
  double median, lo, hi;
};
Stat Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int RunWriteBench(int argc, char** argv) {
  size_t n = 1000000;
  int reps = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vorn-bench --write [--rows N] [--reps R]\n");
      return 1;
    }
  }
  if (n < 1000 || reps < 1) Fail("need at least 1000 rows and one repetition");
  const std::vector<WRow> rows = MakeRows(n);
  std::vector<Rates> runs(static_cast<size_t>(reps));
  for (Rates& r : runs) {
    RunSqlite(rows, r);
    RunVorn(rows, true, r);
    RunVorn(rows, false, r);
#ifdef VORN_HAVE_LMDB
    RunLmdb(rows, false, r);
    RunLmdb(rows, true, r);
#endif
  }
  auto stat = [&](double Rates::*f) {
    std::vector<double> v;
    for (const Rates& r : runs) v.push_back(r.*f);
    return Summarise(v);
  };
  auto line = [](const char* what, Stat s, double versus) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f (%.0f..%.0f)", s.median, s.lo, s.hi);
    if (versus > 0) {
      std::printf("%-34s %30s %8.2f\n", what, buf, s.median / versus);
    } else {
      std::printf("%-34s %30s %8s\n", what, buf, "");
    }
  };
  const Stat sIngest = stat(&Rates::sqliteIngest), sIndex = stat(&Rates::sqliteIndex);
  std::printf("Writing: %zu rows, median of %d runs (spread min..max), rows/s; ratio to SQLite\n\n", n, reps);
  line("ingest, Vorn appender", stat(&Rates::appender), sIngest.median);
  line("ingest, Vorn InsertRows (8192)", stat(&Rates::insertRows), sIngest.median);
  line("ingest, SQLite one txn + prepared", sIngest, 0);
#ifdef VORN_HAVE_LMDB
  line("ingest, LMDB mdb_put, one txn", stat(&Rates::lmdbPut), sIngest.median);
  line("ingest, LMDB MDB_APPEND, one txn", stat(&Rates::lmdbAppend), sIngest.median);
#endif
  line("index build, Vorn CreateIndex", stat(&Rates::vornIndex), sIndex.median);
  line("index build, SQLite CREATE INDEX", sIndex, 0);
  return 0;
}

}  // namespace vorn::bench
