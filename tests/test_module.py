import importlib.util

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
