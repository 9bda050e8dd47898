"""What the verbs that write a destination (compact --to, export, restore) do when the destination
cannot be written, or is reached through a symbolic link: DEST keeps its old contents or the file
it names gets the new ones, and a failure names DEST.
"""

import fcntl
import resource
import shutil
import signal
import subprocess

import pytest

from demo import run_demo

VERBS = {
    "compact --to": lambda source, snapshot, dest: ["compact", source, "--to", dest],
    "export": lambda source, snapshot, dest: ["export", source, dest],
    "restore": lambda source, snapshot, dest: ["restore", snapshot, dest],
}


def run_with_file_size_limit(limit, *args):
    """Runs the tool with files limited to `limit` bytes: a write past it fails with EFBIG."""
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([shutil.which("zarnith"), *map(str, args)], capture_output=True, text=True, timeout=60,
                          preexec_fn=limit_file_size)


@pytest.fixture
def files(demo_db, zarnith_tool, tmp_path):
    """The demo database, a snapshot exported from it and a destination holding another database."""
    snapshot = tmp_path / "snapshot.zdb"
    assert zarnith_tool("export", demo_db, snapshot).returncode == 0
    destination = tmp_path / "other.zdb"
    run_demo(destination)
    run_demo(destination)
    return demo_db, snapshot, destination


@pytest.mark.parametrize("verb", VERBS)
def test_a_destination_the_write_fails_on_keeps_its_contents(files, tmp_path, verb):
    source, snapshot, destination = files
    images = {path: path.read_bytes() for path in files}
    done = run_with_file_size_limit(4096, *VERBS[verb](source, snapshot, destination))
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"cannot write {destination}: i/o error: File too large (os error 27)\n")
    assert {path: path.read_bytes() for path in files} == images
    assert not [p.name for p in tmp_path.iterdir() if p.suffix == ".tmp"]


@pytest.mark.parametrize("verb", VERBS)
def test_a_link_to_a_database_open_elsewhere_is_not_written(files, tmp_path, zarnith_tool, verb):
    source, snapshot, destination = files
    link = tmp_path / "link.zdb"
    link.symlink_to(destination.name)
    image = destination.read_bytes()
    # What a process reading the database the link names holds.
    with open(f"{destination}.writer.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        done = zarnith_tool(*VERBS[verb](source, snapshot, link))
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"cannot write {link}: i/o error: Resource temporarily unavailable (os error 11)\n")
    assert destination.read_bytes() == image


@pytest.mark.parametrize("verb", VERBS)
def test_a_link_keeps_naming_the_database_it_named(files, tmp_path, zarnith_tool, verb):
    source, snapshot, destination = files
    link = tmp_path / "link.zdb"
    link.symlink_to(destination.name)
    done = zarnith_tool(*VERBS[verb](source, snapshot, link))
    assert (done.returncode, done.stderr) == (0, "")
    assert link.is_symlink() and link.resolve() == destination.resolve()
    assert zarnith_tool("dump", destination).stdout == zarnith_tool("dump", source).stdout
