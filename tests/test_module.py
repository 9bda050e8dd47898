import importlib
import importlib.util
import sys
import types

import pytest

import zarnith


def test_version_and_docstring():
    assert zarnith.__version__ == "0.16.0"
    assert "typed embedded database" in zarnith.__doc__
    assert "zarnith.dbapi" in zarnith.__doc__


def test_module_uses_multi_phase_initialisation():
    # A multi-phase module can be executed again into a fresh module object.
    found = importlib.util.find_spec("zarnith")
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    assert fresh is not zarnith
    assert fresh.__version__ == "0.16.0"


def test_attributes_in_module_order():
    public = [name for name in vars(zarnith) if name == "__version__" or not name.startswith("_")]
    assert public == ["__version__", "Database", "Transaction", "AsyncDatabase", "AsyncTransaction", "Collection",
                      "Query", "AsyncCollection", "AsyncQuery", "ZarnithFormatError", "ZarnithSchemaError",
                      "ZarnithValidationError", "ZarnithQueryError", "ZarnithTransactionError", "models", "dbapi"]


@pytest.mark.parametrize("cls", [zarnith.Database, zarnith.Transaction])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_class_docstrings():
    assert zarnith.Database.__doc__ == "Python `Database`: Zarnith engine with concurrent reads and exclusive writes."
    assert zarnith.Transaction.__doc__ == (
        "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``).")


def test_submodules_are_attributes_and_importable_by_name():
    import zarnith.dbapi
    from zarnith import models

    assert isinstance(zarnith.models, types.ModuleType) and isinstance(zarnith.dbapi, types.ModuleType)
    assert models is zarnith.models
    assert importlib.import_module("zarnith.dbapi") is zarnith.dbapi
    assert sys.modules["zarnith.models"] is zarnith.models


def test_exception_classes_exist_once_per_process():
    found = importlib.util.find_spec("zarnith")
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    assert fresh.Database is not zarnith.Database
    assert fresh.ZarnithSchemaError is zarnith.ZarnithSchemaError
    # The fresh module's classes work on their own: its factories make its own instances.
    assert type(fresh.Database.open_in_memory()) is fresh.Database
    assert type(fresh.Database.open_in_memory().transaction()) is fresh.Transaction
