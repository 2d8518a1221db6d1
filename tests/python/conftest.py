import pytest
import vorn

FIELDS = [("TS", "int64"), ("Name", "bytes32"), ("Age", "int16"), ("Flag", "int8"), ("Score", "int32")]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.vorn")


@pytest.fixture
def db(path):
    with vorn.open(path) as d:
        yield d


@pytest.fixture
def table(db):
    t = db.create_table("Ts", FIELDS)
    t.create_index("idx_Ts", "time", ["TS"])
    return t
