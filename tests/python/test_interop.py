import json
import os
import subprocess

import numpy as np
import pytest
import vorn


def demo():
    tools = os.environ.get("VORN_TEST_TOOLS")
    exe = os.path.abspath(os.path.join(tools or "", "vorn-demo"))
    if not tools or not os.path.exists(exe):
        pytest.skip("vorn-demo not built")
    return exe


def test_file_written_by_cpp_reads_in_python(tmp_path):
    subprocess.run([demo()], cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    with vorn.open(str(tmp_path / "demo.db"), read_only=True) as db:
        t = next(iter(db.tables.values()))
        cols = t.scan()
        assert len(cols[t.fields[0][0]]) == len(t)


def test_file_written_by_python_reads_in_cpp(tmp_path):
    # The C++ side is the vorn tool, a separate program over the same file.
    tool = os.path.join(os.path.dirname(demo()), "vorn")
    path = str(tmp_path / "p.vorn")
    with vorn.open(path) as db:
        t = db.create_table("Ts", [("TS", "int64"), ("Name", "bytes16"), ("V", "int32")])
        t.create_index("idx_Ts", "time", ["TS"])
        t.insert({"TS": np.arange(5, dtype=np.uint64), "Name": [b"a", b"b,c", b"", b"d", "é"],
                  "V": np.array([-2, -1, 0, 1, 2], dtype=np.int32)})
    out = subprocess.run([tool, "dump", path, "Ts", "--format", "jsonl"], check=True, capture_output=True, text=True)
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    assert [r["TS"] for r in rows] == [0, 1, 2, 3, 4]
    assert [r["V"] for r in rows] == [-2, -1, 0, 1, 2]
    assert [r["Name"] for r in rows][:4] == ["a", "b,c", "", "d"]
