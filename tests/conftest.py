import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from demo import run_demo  # noqa: E402 (found through the path entry above)


@pytest.fixture(scope="session")
def zarnith_tool():
    """Runs the installed `zarnith` command and returns the completed process; standard output is
    captured unless `stdout` says otherwise, and further options go to subprocess.run."""
    path = shutil.which("zarnith")
    if path is None:
        pytest.fail("the zarnith command is not on PATH; install the package first")

    def run(*args, stdout=subprocess.PIPE, **options):
        return subprocess.run([path, *map(str, args)], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60,
                              **options)

    return run


@pytest.fixture
def demo_db(tmp_path):
    """A database file left by one run of the engine_demo program."""
    path = tmp_path / "demo.zdb"
    run_demo(path)
    return path
