"""Reading a time range into NumPy arrays: vorn's scan against sqlite3 + fetchall.

Run by `make bench` (PYTHONPATH=build-bench/python). Both stores get the same 1M rows of the
demo's shape (TS int64, Name 32 bytes, Age int16); SQLite keeps TS as its INTEGER PRIMARY KEY.
Each side reads the rows of one range covering 90 % of them into one NumPy array per column,
three times; the medians, spreads and the ratio are printed.
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import numpy as np
import vorn

ROWS = int(os.environ.get("VORN_BENCH_ROWS", "1000000"))
RUNS = 3


def timed(fn):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        n = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), max(times) - min(times), n


def main():
    d = tempfile.mkdtemp(prefix="vorn-pybench-")
    ts = np.arange(ROWS, dtype=np.uint64) * 1000
    age = (np.arange(ROWS) % 90).astype(np.int16)
    names = np.full(ROWS, b"sensor-0042", dtype="S32")
    lo, hi = int(ts[ROWS // 20]), int(ts[ROWS - ROWS // 20])

    with vorn.open(os.path.join(d, "b.vorn")) as db:
        t = db.create_table("Ts", [("TS", "int64"), ("Name", "bytes32"), ("Age", "int16")])
        t.create_index("idx_Ts", "time", ["TS"])
        t.insert({"TS": ts, "Name": names, "Age": age})

        def vorn_read():
            cols = t.scan(start=lo, end=hi)
            return len(cols["TS"])

        v = timed(vorn_read)

    con = sqlite3.connect(os.path.join(d, "b.sqlite"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE ts (ts INTEGER PRIMARY KEY, name BLOB, age INTEGER)")
    con.executemany("INSERT INTO ts VALUES (?, ?, ?)", zip(ts.tolist(), names.tolist(), age.tolist()))
    con.commit()

    def sqlite_read():
        rows = con.execute("SELECT ts, name, age FROM ts WHERE ts >= ? AND ts < ?", (lo, hi)).fetchall()
        cols = list(zip(*rows))
        np.array(cols[0], dtype=np.uint64), np.array(cols[1], dtype="S32"), np.array(cols[2], dtype=np.int16)
        return len(rows)

    s = timed(sqlite_read)
    con.close()
    assert v[2] == s[2], (v[2], s[2])
    print(f"python range read, {v[2]} of {ROWS} rows into NumPy arrays, median of {RUNS}:")
    print(f"  vorn   scan     {v[0] * 1e3:8.1f} ms  (spread {v[1] * 1e3:.1f} ms)  {v[2] / v[0] / 1e6:6.2f} M rows/s")
    print(f"  sqlite fetchall {s[0] * 1e3:8.1f} ms  (spread {s[1] * 1e3:.1f} ms)  {s[2] / s[0] / 1e6:6.2f} M rows/s")
    print(f"  vorn / sqlite: {s[0] / v[0]:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
