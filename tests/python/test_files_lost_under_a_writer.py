"""A writer whose log, main file, vector file or element-type record is removed or replaced while it
is open acknowledges nothing more until a save mends it: where the name holds nothing now, a flush,
close, compaction or publication saves the whole state there again and writes go on; where another
file took the name, every commit and save refuses, naming the file, and leaves that file alone. What
the writer acknowledged before is there at the next open."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from dazevizer import DazevizER
from conftest import WITH_SPARE_DESCRIPTORS

SUFFIXES = ["", ".vec", ".wal"]


def flushed(path, sync_mode="normal"):
    db = DazevizER(path, dim=4, sync_mode=sync_mode)
    for node_id in range(1, 4):
        db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
    db.flush()
    return db


def names(text, file):
    return re.search(re.escape(f": {file}") + "(:|$)", text) is not None


def lose(file, how):
    if how == "removed":
        os.remove(file)
    elif how == "moved":
        os.rename(file, file + ".moved")
    elif how == "replaced":
        with open(file + ".new", "wb") as new:
            new.write(open(file, "rb").read())
        os.replace(file + ".new", file)
    else:
        with open(file + ".elsewhere", "wb") as other:
            other.write(open(file, "rb").read())
        os.remove(file)
        os.symlink(file + ".elsewhere", file)


def contents(file):
    with open(file, "rb") as f:
        return f.read()


# Another file at the name: a copy renamed over it, or a link to a copy.
@pytest.mark.parametrize("how", ["replaced", "linked"])
@pytest.mark.parametrize("suffix", SUFFIXES)
def test_every_commit_flush_and_publication_refuses_naming_the_file(tmp_path, suffix, how):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    lose(path + suffix, how)
    other = contents(path + suffix)
    calls = {
        "insert": lambda: db.insert_with_id(10, [1.0] * 4, None),
        "update_payload": lambda: db.update_payload(1, {"n": 0}),
        "link": lambda: db.link(1, 2, "to", 1.0),
        "flush": db.flush,
        "publish": lambda: db.publish_generation_manifest("g2"),
    }
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as raised:
            call()
        assert names(str(raised.value), path + suffix), (name, str(raised.value))
    assert not os.path.exists(path + ".manifest.json")
    assert db.get(1).payload == {"n": 1}
    assert 10 not in db
    # With nothing to save, the close loses nothing: it closes, writing nothing.
    db.close()
    assert contents(path + suffix) == other


def rows_of(db):
    return {node_id: db.get(node_id).payload for node_id in db.all_node_ids()}


SAVES = {
    "flush": lambda db: db.flush(),
    "compact": lambda db: db.compact(),
    "publish": lambda db: db.publish_generation_manifest("g2"),
    "close": lambda db: db.close(),
}


# A file removed or moved away leaves its name free: the next save puts the whole state back at the
# database's names, every later write is taken, and a reopen finds every row, payload and edge the
# writer acknowledged. The log removed with rows in it is replaced by a fresh, empty one.
@pytest.mark.parametrize("save", SAVES)
@pytest.mark.parametrize("how", ["removed", "moved"])
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("sync_mode", ["full", "normal", "off"])
def test_a_save_puts_back_a_file_whose_name_holds_nothing(tmp_path, sync_mode, suffix, how, save):
    path = str(tmp_path / "db.dvz")
    db = flushed(path, sync_mode)
    db.insert_with_id(10, [10.0] * 4, {"n": 10})
    db.update_payload(2, {"n": 20})
    db.link(1, 10, "to", 0.5)
    lose(path + suffix, how)
    SAVES[save](db)
    assert os.path.getsize(path + ".wal") == 6
    if save != "close":
        db.insert_with_id(11, [11.0] * 4, {"n": 11})
        db.link(11, 2, "to", 1.0)
        del db
    reopened = DazevizER(path, dim=4)
    expected = {1: {"n": 1}, 2: {"n": 20}, 3: {"n": 3}, 10: {"n": 10}}
    if save != "close":
        expected[11] = {"n": 11}
        assert reopened.neighbors(11) == [2]
    assert rows_of(reopened) == expected
    assert reopened.get(10).vector == [10.0] * 4
    assert reopened.neighbors(1) == [10]


# With nothing unsaved, even every file of the database removed is put back by a flush.
def test_a_flush_puts_back_every_file_of_the_database(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    files = sorted(os.listdir(tmp_path))
    for name in files:
        if name != "db.dvz.lock":
            os.remove(tmp_path / name)
    db.flush()
    assert sorted(os.listdir(tmp_path)) == files
    db.close()
    assert rows_of(DazevizER(path, dim=4)) == {1: {"n": 1}, 2: {"n": 2}, 3: {"n": 3}}


# An automatic compaction refused by the same check leaves the writer refusing: its cycles (one a
# second here) must not take the files now at the names as the writer's own.
@pytest.mark.parametrize("suffix", ["", ".vec"])
def test_a_refused_automatic_compaction_keeps_the_writer_refusing(tmp_path, suffix):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    db.insert_with_id(10, [1.0] * 4, None)
    os.remove(path + suffix)
    db.enable_auto_compaction(interval_secs=1)
    for attempt in range(30):
        with pytest.raises(RuntimeError) as raised:
            db.insert_with_id(100 + attempt, [1.0] * 4, None)
        assert str(raised.value).endswith(f": {path}{suffix}")
        time.sleep(0.1)
    db.disable_auto_compaction()


def test_a_transaction_is_refused_at_its_commit(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    os.remove(path + ".vec")
    with pytest.raises(RuntimeError) as raised:
        with db.transaction() as tx:
            for node_id in range(10, 1010):
                tx.insert_with_id(node_id, [1.0] * 4, None)
    assert str(raised.value).endswith(f": {path}.vec")
    assert 10 not in db


def test_an_element_type_record_emptied_under_a_writer_stops_its_flush(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    db.insert_with_id(10, [1.0] * 4, None)
    open(path + ".dtype", "wb").close()
    for call in [db.flush, lambda: db.publish_generation_manifest("g2"), db.close]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).endswith(f": {path}.dtype")
    assert not os.path.exists(path + ".manifest.json")


# An automatic compaction beside an emptied type record saves nothing either: the changes stay in the
# log, and the close that would have saved them refuses.
def test_an_automatic_compaction_beside_an_emptied_element_type_record_saves_nothing(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    db.insert_with_id(10, [1.0] * 4, None)
    logged = os.path.getsize(path + ".wal")
    open(path + ".dtype", "wb").close()
    db.enable_auto_compaction(interval_secs=1)
    time.sleep(3)
    db.disable_auto_compaction()
    assert os.path.getsize(path + ".wal") == logged
    with pytest.raises(RuntimeError) as raised:
        db.close()
    assert str(raised.value).endswith(f": {path}.dtype")


# The writer runs in a child killed with SIGKILL once its log is gone: none of the writes it tried
# after that may have been acknowledged, for none can be found again.
KILLED_WRITER = textwrap.dedent("""
    import os, signal, sys
    from dazevizer import DazevizER
    path = sys.argv[1]
    db = DazevizER(path, dim=4, sync_mode="full")
    for node_id in range(1, 4):
        db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
    db.flush()
    if sys.argv[2] == "removed":
        os.remove(path + ".wal")
    else:
        os.rename(path + ".wal", path + ".wal.moved")
    for node_id in range(5, 15):
        try:
            db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
            print("acknowledged", node_id, flush=True)
        except RuntimeError as error:
            print("refused", error, flush=True)
    try:
        db.update_payload(2, {"n": 200})
        print("acknowledged payload", flush=True)
    except RuntimeError as error:
        print("refused", error, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("how", ["removed", "moved"])
def test_after_a_kill_nothing_acknowledged_is_missing(tmp_path, how):
    path = str(tmp_path / "db.dvz")
    child = subprocess.run([sys.executable, "-c", KILLED_WRITER, path, how], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == -signal.SIGKILL, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 11
    assert all(line.startswith("refused ") and line.endswith(f": {path}.wal") for line in lines), lines
    db = DazevizER(path, dim=4)
    assert [node_id in db for node_id in range(1, 15)] == [True] * 3 + [False] * 11
    assert db.get(2).payload == {"n": 2}


# Each sync mode: "full" and "normal" refuse the next commit; "off" takes commits into its 8 KiB buffer
# and refuses the one that would write the buffer out. The close then saves every commit taken where
# the name holds nothing, and refuses where another file took it.
@pytest.mark.parametrize("how", ["removed", "moved", "replaced"])
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("sync_mode", ["full", "normal", "off"])
def test_the_first_commit_that_reaches_the_log_refuses_in_every_sync_mode(tmp_path, sync_mode, suffix, how):
    path = str(tmp_path / "db.dvz")
    db = flushed(path, sync_mode)
    db.insert_with_id(10, [1.0] * 4, None)
    lose(path + suffix, how)
    accepted = 0
    with pytest.raises(RuntimeError) as raised:
        while accepted < 10_000:
            db.insert_with_id(100 + accepted, [1.0] * 4, {"n": accepted})
            accepted += 1
    assert names(str(raised.value), path + suffix), str(raised.value)
    if sync_mode == "off":
        assert 0 < accepted < 8192 // 32
    else:
        assert accepted == 0
    if how == "replaced":
        with pytest.raises(RuntimeError) as raised:
            db.close()
        assert names(str(raised.value), path + suffix), str(raised.value)
        return
    db.close()
    reopened = DazevizER(path, dim=4)
    assert sorted(reopened.all_node_ids()) == [1, 2, 3, 10] + list(range(100, 100 + accepted))


# Entries made, renamed and removed beside the database's files are none of the writer's concern; a
# removal after them is still seen.
@pytest.mark.parametrize("sync_mode", ["full", "normal"])
def test_other_files_changing_beside_the_database_let_commits_through(tmp_path, sync_mode):
    path = str(tmp_path / "db.dvz")
    db = flushed(path, sync_mode)
    other = str(tmp_path / "other")
    changes = [
        lambda: open(other, "wb").close(),
        lambda: os.rename(other, other + ".moved"),
        lambda: os.remove(other + ".moved"),
        lambda: os.mkdir(other),
        lambda: os.rmdir(other),
    ]
    for node_id, change in enumerate(changes, start=10):
        change()
        db.insert_with_id(node_id, [1.0] * 4, None)
        db.insert_with_id(node_id + 100, [1.0] * 4, None)
    os.remove(path + ".vec")
    with pytest.raises(RuntimeError) as raised:
        db.insert_with_id(1000, [1.0] * 4, None)
    assert names(str(raised.value), path + ".vec")
    assert [node_id in db for node_id in (10, 14, 110, 114, 1000)] == [True] * 4 + [False]


def descriptors_on(folder):
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(folder) or target in ("anon_inode:inotify", "anon_inode:[eventpoll]"):
            held.append(target)
    return sorted(held)


# What a writer holds to check its names goes at close: a closed object keeps the log's descriptor alone.
# The process keeps a closed writer's watch for its next writer, so one writer comes and goes first.
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_a_closed_writer_keeps_only_the_log_open(tmp_path):
    path = str(tmp_path / "db.dvz")
    flushed(str(tmp_path / "first.dvz")).close()
    before = descriptors_on(str(tmp_path))
    db = flushed(path)
    db.close()
    assert descriptors_on(str(tmp_path)) == sorted(before + [path + ".wal"])


# A save gives back what the writer holds to check its names and, once its files are in place, holds
# the main file it wrote again by a descriptor (the vector file through the mapping of its rows alone),
# whether or not a file had lost its name before the save; the next write is taken.
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize("lost", [None, "", ".vec"])
@pytest.mark.parametrize("save", ["flush", "compact", "publish"])
def test_a_save_holds_the_main_file_it_wrote_again(tmp_path, save, lost):
    path = str(tmp_path / "db.dvz")
    db = flushed(path)
    db.insert_with_id(10, [10.0] * 4, {"n": 10})
    if lost is not None:
        lose(path + lost, "removed")
    SAVES[save](db)
    held = descriptors_on(str(tmp_path))
    assert held.count(path) == 1 and path + ".vec" not in held, held
    db.insert_with_id(11, [11.0] * 4, {"n": 11})
    db.close()
    assert sorted(rows_of(DazevizER(path, dim=4))) == [1, 2, 3, 10, 11]


def watches_and_descriptors():
    descriptors = os.listdir("/proc/self/fd")
    watches = 0
    for fd in descriptors:
        try:
            watches += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:inotify"
        except OSError:
            continue
    return watches, len(descriptors)


# Where another file took a name, a close that cannot save (rows unsaved) gives back the watch and the
# data files' descriptors, keeping the lock and the log so that `migrate` can still copy the rows; a
# close with nothing to save closes, keeping only the log as every closed writer does. Either way many
# such objects kept alive hold no inotify instance.
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize("unsaved", [True, False])
def test_a_close_where_another_file_took_a_name_gives_back_the_watch(tmp_path, unsaved):
    flushed(str(tmp_path / "first.dvz")).close()
    watches, descriptors = watches_and_descriptors()
    kept = []
    for i in range(40):
        path = str(tmp_path / f"db{i}.dvz")
        db = flushed(path)
        if unsaved:
            db.insert_with_id(10, [1.0] * 4, {"n": 10})
        lose(path + ".vec", "replaced")
        if unsaved:
            with pytest.raises(RuntimeError):
                db.close()
        else:
            db.close()
        kept.append(db)
    now_watches, now_descriptors = watches_and_descriptors()
    assert now_watches <= watches
    # The lock (on the lock file and on the log) and the log's writer; a closed object keeps the writer.
    assert now_descriptors - descriptors <= len(kept) * (3 if unsaved else 1)
    if unsaved:
        with pytest.raises(RuntimeError) as raised:
            kept[0].insert_with_id(11, [1.0] * 4, None)
        assert names(str(raised.value), str(tmp_path / "db0.dvz.vec"))
        assert sorted(kept[0].migrate(str(tmp_path / "copy.dvz"), 4)) == [1, 2, 3, 10]


# The child opens the writer with `spare` descriptors free, gives the rest back, loses the vector file
# and tries a payload update and a publication; it prints what each did.
SHORT_OF_DESCRIPTORS = textwrap.dedent(WITH_SPARE_DESCRIPTORS + """
    try:
        db = DazevizER(path, dim=4)
    except RuntimeError:
        print("unopened")
        sys.exit(0)
    for fd in held:
        os.close(fd)
    os.remove(path + ".vec")
    for step in (lambda: db.update_payload(1, {"n": 0}), lambda: db.publish_generation_manifest("g2")):
        try:
            step()
            print("done")
        except RuntimeError as error:
            print("refused", error)
""")


# A writer opened with too few descriptors to hold its data files still checks their names.
def test_a_writer_short_of_descriptors_still_checks_its_data_files(tmp_path):
    path = str(tmp_path / "db.dvz")
    opened = 0
    for spare in range(1, 9):
        flushed(path).close()
        child = subprocess.run([sys.executable, "-c", SHORT_OF_DESCRIPTORS, path, str(spare)],
                               capture_output=True, text=True, timeout=60)
        assert child.returncode == 0, child.stderr
        lines = child.stdout.splitlines()
        for name in os.listdir(tmp_path):
            os.remove(tmp_path / name)
        if lines == ["unopened"]:
            continue
        opened += 1
        assert lines[0].startswith("refused") and names(lines[0], path + ".vec"), (spare, lines)
    assert opened > 0


# The child opens a writer with `spare` descriptors free and prints what the open did.
OPEN_WITH_SPARE = textwrap.dedent(WITH_SPARE_DESCRIPTORS + """
    try:
        DazevizER(path, dim=4)
        print("opened")
    except RuntimeError as error:
        print(error)
""")


# The directory watch only spares commits a check: short of a descriptor for it, a writer opens
# unwatched with the descriptors its log and lock need, and an open that cannot names the file.
def test_a_writer_opens_without_a_descriptor_for_its_watch(tmp_path):
    path = str(tmp_path / "db.dvz")
    flushed(path).close()
    outcomes = []
    for spare in range(1, 5):
        child = subprocess.run([sys.executable, "-c", OPEN_WITH_SPARE, path, str(spare)],
                               capture_output=True, text=True, timeout=60)
        assert child.returncode == 0, child.stderr
        outcomes.append(child.stdout.strip())
    assert outcomes[2:] == ["opened"] * 2, outcomes
    assert all(re.search(re.escape(path) + r"\.\w+: Too many open files", text) for text in outcomes[:2]), outcomes


# A short run of the kill loop (bench/python/kill_lost_names.py runs the long one): writers killed after
# a file was removed and put back, after the log went while they committed, and while a copy was renamed
# over a file they save, one round of each in each sync mode.
def test_writers_killed_while_their_files_lose_their_names_lose_nothing_they_acknowledged():
    import dazevizer
    script = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "python", "kill_lost_names.py")
    module = os.path.dirname(os.path.dirname(dazevizer.__file__))
    run = subprocess.run([sys.executable, script, module, "--rounds", "1", "--json"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    for result in json.loads(run.stdout):
        assert result["save_refused"] == 0, result
        assert result["missing"] == 0, result
        assert result["refused_present"] == 0, result
        assert result["acknowledged_over_a_copy"] == 0, result


# A new database's first flush, and one opened without its data files: another process's file that
# came to the main file's or the vector file's name meanwhile is left as it is.
@pytest.mark.parametrize("suffix", ["", ".vec"])
@pytest.mark.parametrize("opened_again", [False, True])
def test_a_file_at_a_name_the_writer_never_saved_is_kept(tmp_path, suffix, opened_again):
    path = str(tmp_path / "db")
    if opened_again:
        first = DazevizER(path, dim=4)
        first.insert_with_id(1, [1.0] * 4, {})
        del first  # unflushed: the row lives in the log alone
    db = DazevizER(path, dim=4)
    db.insert_with_id(2, [2.0] * 4, {})
    with open(path + suffix, "wb") as other:
        other.write(b"another process's file")
    with pytest.raises(RuntimeError) as refused:
        db.flush()
    assert names(str(refused.value), path + suffix)
    assert contents(path + suffix) == b"another process's file"
    os.remove(path + suffix)
    db.flush()
    db.close()
    reopened = DazevizER(path, dim=4)
    assert sorted(reopened.all_node_ids()) == ([1, 2] if opened_again else [2])
