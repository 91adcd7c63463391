"""A name of a database that is there but cannot be followed (a link to a volume that is not mounted, a
link loop) is never taken for a free name: the open fails naming it and changes nothing, so that the
database is whole again once the link leads somewhere."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from dazevizer import DazevizER

NODES = 10000
INDEXED_DIM = 18  # rows of 16 floats or fewer are scanned, and no index is built for them
MODES = ("read_write", "read_only", "immutable")
IO = "I/O 错误 (I/O error): 无法检查文件 (Cannot examine the file): "
IMMUTABLE = "不可变 generation 不完整或校验失败 (Immutable generation invalid): "
# What the system says when following each kind of link fails.
REASONS = {
    "dangling": "No such file or directory (os error 2)",
    "loop": "Too many levels of symbolic links (os error 40)",
}


def indexed_row(*values):
    """`values` padded with zeros to INDEXED_DIM: their cosines stay those of the short rows."""
    return list(values) + [0.0] * (INDEXED_DIM - len(values))


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """A flushed and published database with every companion: graph index, text index, log."""
    path = str(tmp_path_factory.mktemp("published") / "db.dvz")
    db = DazevizER(path, dim=INDEXED_DIM, load_text_index=True)
    # Enough nodes for the first search to build the graph index, which the flush writes out.
    db.batch_insert([indexed_row(float(i % 7), float(i % 11), 1.0, -1.0) for i in range(NODES)], [{"i": i} for i in range(NODES)])
    db.index_text(1, "zebra crossing")
    db.search(indexed_row(1.0, 1.0, 1.0, 1.0), top_k=3)
    db.flush()
    db.publish_generation_manifest("g1")
    del db  # dropped without close, so the files stay as published
    assert os.path.exists(path + ".tarvik")
    return path


@pytest.fixture
def database(published, tmp_path):
    directory = tmp_path / "copy"
    shutil.copytree(os.path.dirname(published), directory)
    return str(directory / "db.dvz")


def listing(directory):
    return sorted((name, os.lstat(os.path.join(directory, name)).st_size, os.lstat(os.path.join(directory, name)).st_mtime_ns)
                  for name in os.listdir(directory))


def mount_point(name):
    """An empty directory beside the database's, standing for a volume that is not mounted."""
    mount = os.path.join(os.path.dirname(os.path.dirname(name)), "unmounted")
    os.makedirs(mount, exist_ok=True)
    return mount


def link_nowhere(name, kind):
    """A link at `name` that leads into the empty mount point, or to itself."""
    os.symlink(os.path.join(mount_point(name), os.path.basename(name)) if kind == "dangling" else name, name)


def unfollowable(name, kind):
    """Moves the file at `name` aside and puts a link that cannot be followed in its place; returns where
    the file went."""
    aside = name + ".aside"
    os.rename(name, aside)
    link_nowhere(name, kind)
    return aside


def expect_whole_after_restoring(path, name, aside):
    os.remove(name)
    os.rename(aside, name)
    with DazevizER(path, dim=INDEXED_DIM, load_text_index=True) as db:
        assert len(db) == NODES
        assert db.get_payload(NODES) == {"i": NODES - 1}
        # The text lives in its sidecar only: node 1 lies far from the query, so only the word brings it
        # among the first ten (a text place 0 outranks every vector place from 7 on).
        assert 1 in [hit.id for hit in db.search_hybrid(indexed_row(100.0, 100.0, 100.0, 100.0), "zebra", top_k=10)]


def refused_open(database, name, mode, kind):
    """Opens the database with a link that cannot be followed at `name`, expects the open to fail having
    changed nothing and the database to be whole once the file is back; returns the open's error."""
    directory = os.path.dirname(database)
    aside = unfollowable(name, kind)
    before = listing(directory)
    with pytest.raises(RuntimeError) as raised:
        db = DazevizER(database, dim=INDEXED_DIM, access_mode=mode, load_text_index=True)
        db.close()
    assert listing(directory) == before
    assert os.listdir(mount_point(name)) == []  # nothing was created through the link
    expect_whole_after_restoring(database, name, aside)
    return raised.value


# The main file behind a link to a volume that is not mounted: a writer that took the path for a new
# database emptied the vector file and removed the graph index beside it at its close.
@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("mode", MODES)
def test_a_main_file_that_cannot_be_followed_refuses_every_open(database, mode, kind):
    raised = refused_open(database, database, mode, kind)
    assert type(raised) is RuntimeError
    assert str(raised) == f"{IO}{database}: {REASONS[kind]}"


# A companion that cannot be followed is named too, in the error class of the open's mode: the immutable
# open's generation check fails as a whole, its text naming the file.
# (The flush marker is looked at by the immutable open's check only before the main file is read.)
COMPANIONS = [(suffix, mode) for suffix in (".vec", ".text") for mode in MODES] + [(".flush_ok", "immutable")]


@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("suffix, mode", COMPANIONS)
def test_a_companion_that_cannot_be_followed_is_named(database, suffix, mode, kind):
    name = database + suffix
    raised = refused_open(database, name, mode, kind)
    named = f"无法检查文件 (Cannot examine the file): {name}: {REASONS[kind]}"
    if mode == "immutable":
        assert type(raised).__name__ == "ImmutableArtifactError"
        assert str(raised) == f"{IMMUTABLE}{named}: {database}.manifest.json"
    else:
        assert type(raised) is RuntimeError
        assert str(raised) == f"I/O 错误 (I/O error): {named}"


# Files read whole for their content: a read-write open that took a meta record behind a dangling link
# for a missing one deleted the good graph index beside it. The log and the lock file: a writer created
# them at the link's target, a log on a mount point whose volume is missing, which the real log later
# replayed over (an immutable open takes no lock, so only its log is looked at). The element type record
# refuses every open.
READ = "无法读取文件 (Cannot read the file)"
EXAMINE = "无法检查文件 (Cannot examine the file)"
TYPE_RECORD = "无法读取元素类型记录 (Cannot read the element type record)"
NAMED = ([(suffix, mode, READ) for suffix in (".flush_ok", ".tarvik", ".tarvik.meta", ".text.meta")
          for mode in ("read_write", "read_only")]
         + [(".wal", mode, EXAMINE) for mode in MODES]
         + [(".lock", mode, EXAMINE) for mode in ("read_write", "read_only")]
         + [(".dtype", mode, TYPE_RECORD) for mode in MODES])


@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("suffix, mode, what", NAMED)
def test_a_file_read_or_locked_that_cannot_be_followed_is_named(database, suffix, mode, what, kind):
    name = database + suffix
    raised = refused_open(database, name, mode, kind)
    assert type(raised) is RuntimeError
    assert str(raised) == f"I/O 错误 (I/O error): {what}: {name}: {REASONS[kind]}"


# A new database (no main file) refuses such a link at any companion: its first flush would have
# replaced or deleted what the link stands for, and its log and lock file would be made at the target.
NEW_DATABASE_COMPANIONS = (".vec", ".flush_ok", ".tarvik", ".tarvik.meta", ".text", ".text.meta", ".wal", ".lock")


@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("suffix", NEW_DATABASE_COMPANIONS)
def test_a_new_database_refuses_a_companion_that_cannot_be_followed(tmp_path, suffix, kind):
    directory = tmp_path / "new"
    directory.mkdir()
    path = str(directory / "db.dvz")
    link_nowhere(path + suffix, kind)
    before = listing(directory)
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4).close()
    assert str(raised.value) == f"{IO}{path}{suffix}: {REASONS[kind]}"
    assert listing(directory) == before
    assert os.listdir(mount_point(path)) == []
    os.remove(path + suffix)
    DazevizER(path, dim=4).close()


@pytest.fixture
def small_generation(tmp_path):
    """A published database without graph or text index: its generation lists neither index file."""
    path = str(tmp_path / "small" / "db.dvz")
    with DazevizER(path, dim=4) as db:
        db.insert_with_id(1, [1.0, 0.0, 0.0, 0.0], {"i": 1})
        db.publish_generation_manifest("g1")
    return path


UNLISTED = (".tarvik", ".tarvik.meta", ".text", ".text.meta")


# A companion the generation does not list counts as absent when it is a link that cannot be followed:
# it refused the immutable open, though the generation has no such file.
@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("suffix", UNLISTED)
def test_an_unlisted_companion_that_cannot_be_followed_leaves_the_generation_openable(small_generation, suffix,
                                                                                       kind):
    link_nowhere(small_generation + suffix, kind)
    with DazevizER(small_generation, dim=4, access_mode="immutable", load_text_index=True) as db:
        assert db.get_payload(1) == {"i": 1}


PUBLISH_CHILD_OPEN = """
    import os, sys, dazevizer
    path, suffix = sys.argv[1], sys.argv[2]
    dazevizer.init_logger()
    db = dazevizer.DazevizER(path, dim=4)
    os.rename(path + ".later", path + suffix)
    print(sorted(f["suffix"] for f in db.publish_generation_manifest("g2")["files"]))
    db.close()
"""


@pytest.mark.parametrize("suffix", UNLISTED)
def test_publishing_leaves_out_a_companion_that_cannot_be_followed_and_says_so(small_generation, suffix):
    # The link appears while the writer is open: an open refuses it.
    link_nowhere(small_generation + ".later", "dangling")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(dazevizer.__file__)))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PUBLISH_CHILD_OPEN), small_generation, suffix],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "A link that cannot be followed is left out of the generation" in done.stdout
    assert f"{small_generation}{suffix}" in done.stdout
    assert "['', '.flush_ok', '.vec']" in done.stdout.splitlines()
    with DazevizER(small_generation, dim=4, access_mode="immutable") as db:
        assert db.get_payload(1) == {"i": 1}


# Readers cannot open a generation without its vector file or marker: a link there that cannot be
# followed refuses the publication, naming it, and leaves the earlier manifest as it was (a publication
# that left it out reported success, and every open of the generation then failed). A link at an index
# or text file is left out, and the generation opens without that file.
PUBLISHED_WITH_A_LINK = [(".vec", True), (".flush_ok", True)] + [(suffix, False) for suffix in UNLISTED]


@pytest.mark.parametrize("kind", REASONS)
@pytest.mark.parametrize("suffix, refused", PUBLISHED_WITH_A_LINK)
def test_publishing_refuses_a_vector_file_or_marker_that_cannot_be_followed(small_generation, suffix, refused,
                                                                           kind):
    name = small_generation + suffix
    manifest = small_generation + ".manifest.json"
    with open(manifest, "rb") as f:
        earlier = f.read()
    db = DazevizER(small_generation, dim=4)
    # The link appears while the writer is open: an open refuses it.
    aside = unfollowable(name, kind) if os.path.exists(name) else None
    if aside is None:
        link_nowhere(name, kind)
    if refused:
        with pytest.raises(RuntimeError) as raised:
            db.publish_generation_manifest("g2")
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == f"{IO}{name}: {REASONS[kind]}"
        with open(manifest, "rb") as f:
            assert f.read() == earlier
    else:
        assert suffix not in [f["suffix"] for f in db.publish_generation_manifest("g2")["files"]]
        with DazevizER(small_generation, dim=4, access_mode="immutable", load_text_index=True) as generation:
            assert generation.get_payload(1) == {"i": 1}
    assert os.listdir(mount_point(name)) == []
    os.remove(name)
    if aside is not None:
        os.rename(aside, name)
    db.close()
    with DazevizER(small_generation, dim=4, access_mode="immutable") as generation:
        assert generation.get_payload(1) == {"i": 1}


READ_VEC = "I/O 错误 (I/O error): 无法读取文件 (Cannot read the file): {vec}: No such file or directory (os error 2)"
LOST = ("I/O 错误 (I/O error): 文件在数据库打开期间被删除或替换 (The file was removed or replaced while the database was "
        "open): {vec}")


def vector_file_gone(database, kind):
    """Moves the vector file aside, leaving nothing, a link that cannot be followed or a FIFO at its
    name; returns a function that puts it back."""
    vec = database + ".vec"
    if kind == "removed":
        os.rename(vec, vec + ".aside")
    elif kind == "fifo":
        os.rename(vec, vec + ".aside")
        os.mkfifo(vec)
    else:
        unfollowable(vec, kind)

    def restore():
        if os.path.lexists(vec):
            os.remove(vec)
        os.rename(vec + ".aside", vec)
    return restore


# A vector file that is gone is named, never reported as damage in the main file ("Payload block
# overflow"), nor as a bare system error. A writer's flush finds something else than the file it holds
# at its name (a file merely removed is written again: see test_files_lost_under_a_writer) and refuses
# before it writes. Nothing is lost: once the file is back, the open succeeds and the flush saves what it
# could not.
VECTOR_FILE_GONE = [
    ("removed", "open read_write", READ_VEC),
    ("removed", "open read_only", READ_VEC),
    *((kind, "flush", LOST) for kind in ["dangling", "loop", "fifo"]),
]


@pytest.mark.parametrize("kind, when, text", VECTOR_FILE_GONE,
                         ids=[f"{kind}-{when}" for kind, when, _ in VECTOR_FILE_GONE])
def test_a_vector_file_that_is_gone_is_named(database, kind, when, text):
    if when == "flush":
        db = DazevizER(database, dim=INDEXED_DIM, load_text_index=True)
        db.insert_with_id(NODES + 1, indexed_row(1.0, 2.0, 3.0, 4.0), {"late": True})
        restore = vector_file_gone(database, kind)
        with pytest.raises(RuntimeError) as raised:
            db.flush()
        restore()
        db.close()
    else:
        restore = vector_file_gone(database, kind)
        with pytest.raises(RuntimeError) as raised:
            DazevizER(database, dim=INDEXED_DIM, access_mode=when.split()[1]).close()
        restore()
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == text.format(vec=database + ".vec")
    with DazevizER(database, dim=INDEXED_DIM, access_mode="read_only", load_text_index=True) as db:
        assert db.get_payload(NODES) == {"i": NODES - 1}
        assert (db.get_payload(NODES + 1) == {"late": True}) == (when == "flush")


# A vector file gone for good while the database is open, something else at its name: every write and
# flush after refuses, naming the file, so nothing is acknowledged that no open could load; the way out
# the README gives, a copy made from the open object, keeps every row.
SAVED = 200


@pytest.mark.parametrize("kind", ["dangling", "loop"])
def test_a_vector_file_gone_for_good_stops_the_writer_and_its_rows_are_copied_out(tmp_path, kind):
    path = str(tmp_path / "db" / "v.dvz")
    os.makedirs(os.path.dirname(path))
    db = DazevizER(path, dim=4)
    saved = db.batch_insert([[float(i), 1.0, float(i % 3), -1.0] for i in range(SAVED)], [None] * SAVED)
    db.flush()
    vec = path + ".vec"
    if kind == "removed":
        os.remove(vec)
    else:
        os.remove(unfollowable(vec, kind))
    refused = [
        lambda: db.batch_insert([[1.0, 2.0, 2.0, 0.5]], [None]),
        lambda: db.update_vector(db.get(saved[7]).vector, saved[7]),
        lambda: db.link(saved[0], saved[1]),
        db.flush,
    ]
    for call in refused:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).endswith(f": {vec}")
    copy = str(tmp_path / "copy.dvz")
    ids = db.migrate(copy, db.dim())
    new = DazevizER(copy, dim=4)
    for i in ids:
        new.update_vector(db.get(i).vector, i)
    new.close()
    reopened = DazevizER(copy, dim=4, access_mode="read_only")
    assert sorted(ids) == sorted(saved)
    assert all(reopened.get(i).vector == db.get(i).vector for i in saved)
