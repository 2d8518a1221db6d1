import subprocess
import sys
import warnings

import numpy as np
import pytest
import vorn

from conftest import FIELDS


def test_schema_survives_reopen(path):
    with vorn.open(path) as db:
        t = db.create_table("Ts", FIELDS)
        t.create_index("idx_Ts", "time", ["TS"])
        t.create_index("idx_Age", "btree", ["Age"])
    with vorn.open(path, read_only=True) as db:
        t = db.table("Ts")
        assert t.fields == FIELDS
        assert t.indexes == [("idx_Ts", "time", ["TS"]), ("idx_Age", "btree", ["Age"])]
        assert list(db.tables) == ["Ts"]


@pytest.mark.parametrize("row", [
    {"TS": 0, "Name": b"", "Age": -32768, "Flag": 0, "Score": -2**31},
    {"TS": 2**64 - 1, "Name": b"x" * 32, "Age": 32767, "Flag": 255, "Score": 2**31 - 1},
    {"TS": 1000, "Name": "Zoë", "Age": 25, "Flag": 7, "Score": 12345},
])
def test_every_field_type_round_trips(path, row):
    with vorn.open(path) as db:
        t = db.create_table("Ts", FIELDS)
        t.create_index("idx_Ts", "time", ["TS"])
        t.insert(row)
    with vorn.open(path, read_only=True) as db:
        got = db.table("Ts").get(row["TS"])
    want = {k: (v.encode() if isinstance(v, str) else v) for k, v in row.items()}
    assert got == want


def test_many_rows_from_columns_and_structured_arrays(table):
    n = table.insert({"TS": np.arange(10, dtype=np.uint64), "Age": np.arange(10, dtype=np.int16)})
    assert n == 10
    arr = np.zeros(5, dtype=[("TS", "u8"), ("Name", "S32"), ("Age", "i2")])
    arr["TS"] = np.arange(100, 105)
    arr["Name"] = b"bob"
    table.insert(arr)
    assert len(table) == 15
    assert table.get(103)["Name"] == b"bob"
    assert table.get(7)["Age"] == 7
    assert table.get(99) is None


def test_one_row_of_numpy_scalars(table):
    # Values picked out of arrays are NumPy scalars, not 0-d arrays: still one row.
    ts = np.arange(3, dtype=np.uint64)
    assert table.insert({"TS": ts[2], "Age": np.int16(-4), "Flag": np.uint8(9), "Name": np.bytes_(b"n")}) == 1
    assert table.insert({"TS": np.array(5, dtype=np.uint64), "Score": np.int32(7)}) == 2
    assert table.get(2) == {"TS": 2, "Name": b"n", "Age": -4, "Flag": 9, "Score": 0}
    assert table.get(np.uint64(5))["Score"] == 7


@pytest.mark.parametrize("field, value, want", [
    ("Name", np.array(b"ab"), b"ab"),
    ("Name", np.array("zé"), "zé".encode()),
    ("Flag", np.array(True), 1),
    ("Flag", np.True_, 1),  # its __index__ is deprecated: taken as the bool it holds
])
def test_one_row_of_zero_dimensional_arrays(table, field, value, want):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table.insert({"TS": 1, field: value})
    assert table.get(1)[field] == want


@pytest.mark.parametrize("call, exc", [
    (lambda db, t: t.insert({"TS": 1, "Nope": 2}), vorn.InvalidArgument),
    (lambda db, t: t.insert({"TS": -1}), vorn.InvalidArgument),
    (lambda db, t: t.insert({"TS": 1, "Flag": 256}), vorn.InvalidArgument),
    (lambda db, t: t.insert({"TS": 1, "Age": b"x"}), vorn.InvalidArgument),
    (lambda db, t: t.insert({"TS": [1, 2], "Age": [1]}), vorn.InvalidArgument),
    (lambda db, t: t.insert({"TS": 1, "Name": "\udcff"}), vorn.InvalidArgument),  # no UTF-8 for it
    (lambda db, t: t.insert({"TS": [1], "Name": ["\udcff"]}), vorn.InvalidArgument),
    (lambda db, t: t.get(1, index="nope"), vorn.InvalidArgument),
    (lambda db, t: db.table("nope"), vorn.NotFound),
    (lambda db, t: db.create_table("Ts", FIELDS), vorn.AlreadyExists),
    (lambda db, t: t.create_index("idx_Ts", "time", ["TS"]), vorn.AlreadyExists),
    (lambda db, t: db.create_table("x", [("a", "float")]), vorn.InvalidArgument),
])
def test_errors_raise_their_class(db, table, call, exc):
    with pytest.raises(exc) as info:
        call(db, table)
    assert isinstance(info.value, vorn.Error)
    assert str(info.value)


def test_error_message_keeps_every_byte_of_a_name(table):
    with pytest.raises(vorn.InvalidArgument) as info:
        table.insert({"TS": 1, "x\0y": 2})
    assert "'x\0y'" in str(info.value)


def test_locked_closed_and_read_only(path):
    db = vorn.open(path)
    t = db.create_table("Ts", FIELDS)
    t.create_index("idx_Ts", "time", ["TS"])
    with pytest.raises(vorn.Locked):
        vorn.open(path)
    db.close()
    with pytest.raises(vorn.Closed):
        t.insert({"TS": 1})
    # Not "no such table" nor an empty database: the database is closed.
    with pytest.raises(vorn.Closed):
        db.table("Ts")
    with pytest.raises(vorn.Closed):
        db.tables
    with vorn.open(path, read_only=True) as ro:
        with pytest.raises(vorn.ReadOnly):
            ro.table("Ts").insert({"TS": 1})


def test_not_a_vorn_file_is_refused(tmp_path):
    p = tmp_path / "junk"
    p.write_bytes(b"not a database" * 1000)
    with pytest.raises(vorn.Corrupt):
        vorn.open(str(p))


def run_snippet(path, code):
    # A crash inside the module kills the interpreter: run the snippet in its own process.
    prog = "import sys, numpy as np, vorn\ndb = vorn.open(sys.argv[1])\n" + code
    return subprocess.run([sys.executable, "-c", prog, path], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("code", [
    # The kind is checked before the engine call, with the GIL still held.
    "t = db.create_table('Ts', [('TS', 'int64')])\n"
    "try:\n    t.create_index('idx', 'bogus', ['TS'])\nexcept vorn.InvalidArgument:\n    print('raised')\n",
], ids=["unknown index kind"])
def test_bad_input_raises_without_crashing(path, code):
    r = run_snippet(path, code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "raised"


def test_path_with_a_zero_byte_is_refused(tmp_path):
    # The file system would see the path cut at the zero byte: another file.
    with pytest.raises(vorn.InvalidArgument):
        vorn.open(str(tmp_path / "a\0b.vorn"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("rows", [
    {"TS": 1, "Name": b"x" * 33},
    {"TS": 1, "Name": "é" * 17},  # 34 bytes of UTF-8
    {"TS": np.array([1, 2], dtype=np.uint64), "Name": np.array([b"a", b"x" * 33])},
    {"TS": np.array([1, 2], dtype=np.uint64), "Name": np.array(["a", "é" * 17])},
], ids=["bytes", "str", "bytes column", "str column"])
def test_value_longer_than_its_field_is_refused(table, rows):
    with pytest.raises(vorn.InvalidArgument):
        table.insert(rows)
    assert len(table) == 0


def test_values_that_fit_their_field_are_kept_whole(table):
    # Zero bytes past the field's width are padding, not part of the value.
    table.insert({"TS": np.array([1, 2], dtype=np.uint64), "Name": np.array([b"a", b"x" * 32], dtype="S40")})
    table.insert({"TS": 3, "Name": b"y" * 32 + b"\0"})
    assert list(table.scan()["Name"]) == [b"a", b"x" * 32, b"y" * 32]


@pytest.mark.parametrize("call", [
    lambda t, k: t.get(k, index="idx_Name"),
    lambda t, k: t.scan(index="idx_Name", equal=k),
    lambda t, k: t.scan(index="idx_Name", start=k),
], ids=["get", "equal", "start"])
def test_key_longer_than_its_field_is_refused(table, call):
    # Cut to the field's width, the key would find the rows of another one.
    table.create_index("idx_Name", "btree", ["Name"])
    table.insert({"TS": 1, "Name": b"x" * 32})
    with pytest.raises(vorn.InvalidArgument):
        call(table, b"x" * 33)


@pytest.mark.parametrize("bad", [
    {"TS": np.array([7, 8, 9], dtype=np.uint64), "Flag": [1, 2, 256]},
    {"TS": np.array([7, 8, 9], dtype=np.uint64), "Age": [1, 2, -40000]},
    {"TS": np.array([7, 8, 9], dtype=np.uint64), "Score": [1, 2, 2**31]},
    {"TS": np.array([7, 8, 9], dtype=np.uint64), "Name": [b"a", b"b", b"c" * 33]},
])
def test_failed_batch_inside_a_transaction_leaves_only_the_group(db, table, bad):
    with db.transaction():
        table.insert({"TS": 1})
        with pytest.raises(vorn.InvalidArgument):
            table.insert(bad)
        table.insert({"TS": np.array([2], dtype=np.uint64)})
    assert list(table.scan()["TS"]) == [1, 2]


def test_batch_with_a_key_already_there_inserts_nothing(db):
    t = db.create_table("Ps", [("ID", "int64"), ("V", "int32")])
    t.create_index("pk", "primary", ["ID"])
    t.insert({"ID": 5})
    with pytest.raises(vorn.AlreadyExists):
        t.insert({"ID": np.arange(20000, dtype=np.uint64)})
    assert len(t) == 1 and list(t.scan()["ID"]) == [5]


def test_a_failing_batch_keeps_the_writes_of_other_threads(db, table):
    # A batch insert is one statement of its table, not a transaction of the whole
    # database: another thread's writes meanwhile are neither taken into it (and rolled
    # back with it) nor kept from committing.
    import threading

    keyed = db.create_table("Ps", [("ID", "int64")])
    keyed.create_index("pk", "primary", ["ID"])
    keyed.insert({"ID": 4999})
    bad = {"ID": np.arange(5000, dtype=np.uint64)}  # its last row's key is taken: fails late
    other = table
    done = threading.Event()
    failures = []

    def batches():
        try:
            for _ in range(10):
                with pytest.raises(vorn.AlreadyExists):
                    keyed.insert(bad)
        except BaseException as e:  # reported by the main thread
            failures.append(e)
        finally:
            done.set()

    th = threading.Thread(target=batches)
    th.start()
    written = 0
    try:
        while not done.is_set():
            other.insert({"TS": written})
            written += 1
            db.commit()
    finally:
        th.join()
    assert failures == []
    assert len(keyed) == 1
    assert len(other) == written and other.count() == written


class Boom(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom("from __index__")


@pytest.mark.parametrize("call", [
    lambda t: t.get(RaisingIndex()),
    lambda t: t.scan(start=RaisingIndex()),
    lambda t: t.get(RaisingIndex(), index="idx_Age"),
])
def test_an_exception_raised_by_index_passes_up(table, call):
    # Only "not an integer" (a TypeError) means a value of the wrong kind.
    table.create_index("idx_Age", "btree", ["Age"])
    with pytest.raises(Boom):
        call(table)
    with pytest.raises(vorn.InvalidArgument):
        table.get(1.5)
