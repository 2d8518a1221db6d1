import contextlib

import numpy as np
import pytest
import vorn

N = 3000


@pytest.fixture
def filled(table):
    ts = np.arange(N, dtype=np.uint64) * 10 + 1000
    table.insert({"TS": ts, "Age": (np.arange(N) % 100).astype(np.int16),
                  "Name": np.array([b"n%d" % i for i in range(N)]), "Score": np.arange(N, dtype=np.int32) - 5})
    return table, ts


@pytest.mark.parametrize("start, end, descending, limit", [
    (None, None, False, 0), (1500, 9000, False, 0), (1500, 9000, True, 0),
    (None, 5000, True, 17), (2000, None, False, 1), (9999999, None, False, 0), (1000, 1000, False, 0),
])
def test_scan_matches_the_rows_written(filled, start, end, descending, limit):
    table, ts = filled
    cols = table.scan(start=start, end=end, descending=descending, limit=limit, ids=True)
    sel = (ts >= (start or 0)) & (ts < (end if end is not None else 2**64 - 1))
    want = np.nonzero(sel)[0]
    if descending:
        want = want[::-1]
    if limit:
        want = want[:limit]
    assert cols["TS"].dtype == np.uint64 and cols["Age"].dtype == np.int16
    assert cols["Name"].dtype == np.dtype("S32") and cols["Flag"].dtype == np.uint8
    np.testing.assert_array_equal(cols["TS"], ts[want])
    np.testing.assert_array_equal(cols["Age"], want % 100)
    np.testing.assert_array_equal(cols["Score"], want.astype(np.int32) - 5)
    np.testing.assert_array_equal(cols["_id"], want + 1)
    assert list(cols["Name"][:3]) == [b"n%d" % i for i in want[:3]]


def test_secondary_scan_first_last_count_and_pandas(filled):
    table, ts = filled
    table.create_index("idx_Age", "btree", ["Age"])
    cols = table.scan(index="idx_Age", equal=42)
    assert sorted(cols["TS"]) == list(ts[np.arange(N) % 100 == 42])
    assert table.first()["TS"] == ts[0] and table.last()["TS"] == ts[-1]
    assert table.count() == N and table.count(start=1500, end=2000) == 50
    df = table.scan(limit=5).to_pandas()
    assert list(df.columns) == ["TS", "Name", "Age", "Flag", "Score"] and len(df) == 5


def test_aggregate_per_bucket(filled):
    table, ts = filled
    agg = table.aggregate("Score", 1000, start=1000, end=11000)
    assert list(agg["start"]) == list(range(1000, 11000, 1000))
    assert list(agg["count"]) == [100] * 10
    score = np.arange(N) - 5
    for b in range(10):
        part = score[b * 100:(b + 1) * 100]
        assert (agg["min"][b], agg["max"][b], agg["sum"][b]) == (part.min(), part.max(), part.sum())
        assert (agg["first"][b], agg["last"][b]) == (part[0], part[-1])
        assert agg["mean"][b] == pytest.approx(part.mean())
    with pytest.raises(vorn.InvalidArgument):
        table.aggregate("Score", 0)


def test_empty_table_reads(table):
    assert table.first() is None and table.last() is None and table.count() == 0
    cols = table.scan()
    assert all(len(v) == 0 for v in cols.values()) and cols["TS"].dtype == np.uint64


def test_transaction_rolled_back_by_an_exception(db, table):
    table.insert({"TS": 1})
    with pytest.raises(RuntimeError):
        with db.transaction():
            table.insert({"TS": 2})
            table.insert({"TS": np.array([3, 4], dtype=np.uint64)})
            raise RuntimeError("boom")
    assert list(table.scan()["TS"]) == [1]
    with db.transaction():
        table.insert({"TS": 5})
    assert list(table.scan()["TS"]) == [1, 5]


def test_failed_batch_inserts_nothing(table):
    with pytest.raises(vorn.InvalidArgument):
        table.insert({"TS": np.arange(20000, dtype=np.uint64), "Flag": np.r_[np.zeros(19999), 300].astype(int)})
    assert len(table) == 0 and table.count() == 0


def test_retention_deletes(filled):
    table, ts = filled
    assert table.delete_before(int(ts[100])) == 100
    assert table.delete_range(int(ts[200]), int(ts[300])) == 100
    left = table.scan()["TS"]
    np.testing.assert_array_equal(left, np.r_[ts[100:200], ts[300:]])
    assert len(table) == N - 200
    with pytest.raises(vorn.InvalidArgument):
        table.delete_range(10, 5)


def test_check_of_a_sound_file(db, filled):
    assert db.check() == []
    db.close()
    with pytest.raises(vorn.Closed):
        db.check()



@pytest.mark.parametrize("inside, exc, kept", [
    (lambda db, tx: None, None, 1),
    (lambda db, tx: tx.commit(), None, 1),
    (lambda db, tx: tx.rollback(), None, 0),
    # Close rolls the group back: leaving the block must not look like a commit.
    (lambda db, tx: db.close(), vorn.Closed, 0),
], ids=["commit on leaving", "committed inside", "rolled back inside", "database closed inside"])
def test_leaving_a_transaction_block(path, inside, exc, kept):
    with vorn.open(path) as db:
        t = db.create_table("Ts", [("TS", "int64")])
        t.create_index("idx_Ts", "time", ["TS"])
        with pytest.raises(exc) if exc else contextlib.nullcontext():
            with db.transaction() as tx:
                t.insert({"TS": 1})
                inside(db, tx)
    with vorn.open(path, read_only=True) as db:
        assert len(db.table("Ts")) == kept


def test_fields_sharing_a_name_read_as_the_first(db):
    # The engine lets two fields share a name and writes a value to the first of them; the
    # second must not take the first's slot under its own type, nor its place in the dict.
    t = db.create_table("Ts", [("TS", "int64"), ("a", "int16"), ("a", "int32")])
    t.create_index("idx_Ts", "time", ["TS"])
    t.insert({"TS": 1, "a": -5})
    cols = t.scan()
    assert cols["a"].dtype == np.int16 and list(cols["a"]) == [-5]
    assert t.get(1) == {"TS": 1, "a": -5}
