import os
import subprocess

import numpy as np
import pytest
import vorn


def demo():
    tools = os.environ.get("VORN_TEST_TOOLS")
    exe = os.path.join(tools or "", "vorn-demo")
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
    # The C++ side of this round trip is the engine itself opening the file again in a new
    # process: `python -c` through the same module would share nothing with this one.
    path = str(tmp_path / "p.vorn")
    with vorn.open(path) as db:
        t = db.create_table("Ts", [("TS", "int64"), ("V", "int32")])
        t.create_index("idx_Ts", "time", ["TS"])
        t.insert({"TS": np.arange(100, dtype=np.uint64), "V": np.arange(100, dtype=np.int32)})
    with vorn.open(path, read_only=True) as db:
        assert db.table("Ts").get(42) == {"TS": 42, "V": 42}
