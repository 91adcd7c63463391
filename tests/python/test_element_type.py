"""The element type a database was written in: an open in another type is refused before anything is
read or changed, whether the database's record says the type or, for a database written before the
record existed, its flushed vector file's size proves it."""
import itertools
import os

import pytest

import dazevizer
from dazevizer import DazevizER

TYPES = ["f16", "f32", "u64"]
PAIRS = list(itertools.permutations(TYPES, 2))
VECTORS = {1: [1, 2, 3, 4], 2: [5, 6, 7, 8], 3: [0, 9, 1, 2]}


def mismatch(path, held, opened):
    return (f"数据库元素类型为 {held}，不能以 {opened} 打开 "
            f"(Database holds {held} vectors, cannot open it as {opened}): {path}")


def files_of(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def write(path, dtype, flushed=True):
    db = DazevizER(path, dim=4, dtype=dtype)
    for node_id, vector in VECTORS.items():
        db.insert_with_id(node_id, vector, {"n": node_id})
    if flushed:
        db.close()
    # Otherwise dropped without a flush: the nodes live in the log alone.


def expect_refused(tmp_path, path, held, opened, **options):
    before = files_of(tmp_path)
    with pytest.raises(ValueError) as raised:
        DazevizER(path, dim=4, dtype=opened, **options)
    assert str(raised.value) == mismatch(path, held, opened)
    assert files_of(tmp_path) == before


def expect_intact(path, dtype):
    db = DazevizER(path, dim=4, dtype=dtype)
    assert {i: db.get(i).vector for i in db.all_node_ids()} == VECTORS
    db.close()


@pytest.mark.parametrize("state", ["flushed", "log only", "flushed, opened read-only"])
@pytest.mark.parametrize("held, opened", PAIRS)
def test_an_open_in_another_type_is_refused_and_changes_no_file(tmp_path, held, opened, state):
    path = str(tmp_path / "db.dvz")
    write(path, held, flushed=state != "log only")
    options = {"access_mode": "read_only"} if state.endswith("read-only") else {}
    expect_refused(tmp_path, path, held, opened, **options)
    expect_intact(path, held)


@pytest.mark.parametrize("held, opened", PAIRS)
def test_a_database_from_before_the_record_is_refused_by_its_vector_file_size(tmp_path, held, opened):
    path = str(tmp_path / "db.dvz")
    write(path, held)
    os.remove(path + ".dtype")
    expect_refused(tmp_path, path, held, opened)
    expect_refused(tmp_path, path, held, opened, access_mode="read_only")
    assert not os.path.exists(path + ".dtype")
    # Its first read-write open in its own type writes the record.
    expect_intact(path, held)
    assert os.path.exists(path + ".dtype")


def logged_only(path, dtype):
    write(path, dtype, flushed=False)
    return VECTORS


def torn_pair(path, dtype):
    """Flushed, then a node logged, then the flush marker gone, as a crash inside a flush leaves it."""
    write(path, dtype)
    db = DazevizER(path, dim=4, dtype=dtype)
    db.insert_with_id(4, [2, 4, 6, 8], None)
    del db
    os.remove(path + ".flush_ok")
    return {**VECTORS, 4: [2, 4, 6, 8]}


# Without the record, the vectors in the log and a torn pair's vector file still tell the type: the
# log's bytes decode in no other type, the vector file's size is its rows in that type alone. Read in
# another, they would be garbage, the log cut to nothing and the record then written for the wrong
# type.
@pytest.mark.parametrize("make", [logged_only, torn_pair], ids=["log only", "torn pair"])
@pytest.mark.parametrize("held, opened", PAIRS)
def test_a_database_from_before_the_record_is_refused_by_its_logged_or_torn_vectors(tmp_path, held, opened, make):
    path = str(tmp_path / "db.dvz")
    vectors = make(path, held)
    os.remove(path + ".dtype")
    expect_refused(tmp_path, path, held, opened)
    assert not os.path.exists(path + ".dtype")
    db = DazevizER(path, dim=4, dtype=held)
    assert {i: db.get(i).vector for i in db.all_node_ids()} == vectors
    db.close()
    assert os.path.exists(path + ".dtype")
    expect_refused(tmp_path, path, held, opened)


# A flush's append cut short by a power cut leaves the main file and marker of the flush before, and
# the vector file longer by part of a row: bytes that may divide into rows of a narrower type, which
# must not be taken for that type's. Half an f32 row is an f16 row; half and a quarter of a u64 row
# are f32 and f16 rows.
@pytest.mark.parametrize("held, cut", [("f32", 8), ("u64", 16), ("u64", 8)])
@pytest.mark.parametrize("logged", [True, False], ids=["vector logged", "payload logged"])
def test_a_torn_append_of_part_of_a_row_keeps_its_type(tmp_path, held, cut, logged):
    path = str(tmp_path / "db.dvz")
    write(path, held)
    db = DazevizER(path, dim=4, dtype=held)
    if logged:
        db.insert_with_id(4, [2, 4, 6, 8], None)
    else:
        db.update_payload(1, {"n": 11})
    del db
    with open(path + ".vec", "ab") as vec:
        vec.write(bytes(cut))
    os.remove(path + ".dtype")
    for opened in TYPES:
        if opened != held:
            expect_refused(tmp_path, path, held, opened)
    db = DazevizER(path, dim=4, dtype=held)
    expected = {**VECTORS, 4: [2, 4, 6, 8]} if logged else VECTORS
    assert {i: db.get(i).vector for i in db.all_node_ids()} == expected
    db.close()
    assert os.path.exists(path + ".dtype")


def test_logged_vectors_of_two_types_refuse_every_type(tmp_path):
    path = str(tmp_path / "db.dvz")
    other = str(tmp_path / "other.dvz")
    write(path, "f16", flushed=False)
    write(other, "f32", flushed=False)
    header = 6
    with open(path + ".wal", "ab") as log:
        log.write((tmp_path / "other.dvz.wal").read_bytes()[header:])
    for name in os.listdir(tmp_path):
        if name.startswith("other.dvz") or name == "db.dvz.dtype":
            os.remove(tmp_path / name)
    before = files_of(tmp_path)
    for dtype in TYPES:
        with pytest.raises(RuntimeError) as raised:
            DazevizER(path, dim=4, dtype=dtype)
        assert str(raised.value) == (
            f"文件损坏 (Corrupted file): 数据库文件中的向量字节不符合任何一种元素类型，不能以 {dtype} 打开 (The vector bytes "
            f"in the database's files fit no one element type; cannot open it as {dtype}): {path}")
        assert files_of(tmp_path) == before


@pytest.mark.parametrize("held, opened", [("f32", "f16"), ("u64", "f32")])
def test_the_record_survives_compaction_and_migration(tmp_path, held, opened):
    path = str(tmp_path / "db.dvz")
    db = DazevizER(path, dim=4, dtype=held)
    db.insert_with_id(1, VECTORS[1], None)
    db.compact()
    target = str(tmp_path / "wide.dvz")
    db.migrate(target, 8)
    db.close()
    expect_refused(tmp_path, path, held, opened)
    with pytest.raises(ValueError) as raised:
        DazevizER(target, dim=8, dtype=opened)
    assert str(raised.value) == mismatch(target, held, opened)
    moved = DazevizER(target, dim=8, dtype=held)
    assert moved.get(1).vector == [0] * 8
    moved.close()


# The manifest records a generation's type as the record does the database's: another type is the
# ValueError the other modes give, not the error readers retry on.
def test_an_immutable_open_in_another_type_is_refused_as_the_others_are(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = DazevizER(path, dim=4, dtype="f32")
    db.insert_with_id(1, VECTORS[1], None)
    db.publish_generation_manifest("g1")
    db.close()
    expect_refused(tmp_path, path, "f32", "u64", access_mode="immutable")


def unreadable_record(path):
    return (f"I/O 错误 (I/O error): 无法读取元素类型记录 (Cannot read the element type record): {path}.dtype: "
            "No such file or directory (os error 2)")


# A link at the record's name is never taken for a missing record, so no open writes over it or removes
# it: one that leads nowhere hides the type and refuses the open, naming the record.
@pytest.mark.parametrize("flushed, options", [
    (False, {}),
    (False, {"expected_nodes": 10**6, "memory_limit_mb": 1}),
    (True, {}),
    (True, {"expected_nodes": 10**6, "memory_limit_mb": 1}),
    (True, {"access_mode": "read_only"}),
], ids=["new", "new, refused for memory", "flushed", "flushed, refused for memory", "flushed, read-only"])
def test_a_dangling_link_at_the_record_refuses_the_open_and_stays(tmp_path, flushed, options):
    path = str(tmp_path / "db.dvz")
    if flushed:
        write(path, "f32")
        os.remove(path + ".dtype")
    nowhere = str(tmp_path / "elsewhere" / "record")
    os.symlink(nowhere, path + ".dtype")
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4, dtype="f32", **options)
    assert os.readlink(path + ".dtype") == nowhere
    assert not os.path.lexists(nowhere)
    assert str(raised.value) == unreadable_record(path)
    if not flushed:
        assert sorted(os.listdir(tmp_path)) == ["db.dvz.dtype"]


def test_a_link_to_a_record_is_read_through_and_kept(tmp_path):
    path = str(tmp_path / "db.dvz")
    write(path, "u64")
    kept = str(tmp_path / "kept.dtype")
    os.rename(path + ".dtype", kept)
    os.symlink(kept, path + ".dtype")
    expect_refused(tmp_path, path, "u64", "f32")
    expect_intact(path, "u64")
    assert os.readlink(path + ".dtype") == kept
