import ast
import os

import vorn

SPECIAL = {"__enter__", "__exit__", "__len__"}


def stub_names():
    # The stubs the build puts next to the module, as a type checker reads them.
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "python", "vorn.pyi")) as f:
        tree = ast.parse(f.read())
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)}
               for n in tree.body if isinstance(n, ast.ClassDef)}
    top = set(classes) | {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    return top, classes


def test_stubs_name_everything_the_module_offers():
    top, classes = stub_names()
    assert {n for n in dir(vorn) if not n.startswith("_")} <= top
    for cls in (vorn.Database, vorn.Table, vorn.Transaction, vorn.Columns):
        offered = {n for n in vars(cls) if not n.startswith("_") or n in SPECIAL}
        assert offered <= classes[cls.__name__], cls.__name__
