"""A directory at one of a database's companion names: what the open and the flush make of it."""
import os
import shutil

import pytest

from dazevizer import DazevizER


def published(path):
    db = DazevizER(path, dim=4, load_text_index=True)
    db.insert([1.0, 2.0, 3.0, 4.0], {"a": 1})
    db.index_text(1, "zebra crossing")
    db.flush()
    db.publish_generation_manifest("g1")
    del db  # dropped without close, so the files stay as published


# No open can recover a directory at the log, so none asks for a recovery: each names the file, as a
# file that cannot be opened is named.
@pytest.mark.parametrize("mode", ["read_write", "read_only", "immutable"])
def test_a_directory_at_the_log_is_named_in_every_mode(tmp_path, mode):
    path = str(tmp_path / "db.dvz")
    published(path)
    os.remove(path + ".wal")
    os.mkdir(path + ".wal")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4, access_mode=mode)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == (f"I/O 错误 (I/O error): 无法打开 WAL (Cannot open the WAL): {path}.wal: "
                                 "Is a directory (os error 21)")
    assert sorted(os.listdir(tmp_path)) == before


# The text sidecar's record that cannot be put in place is only warned of, so every flush would leave
# its temporary behind; none stays, and the text survives in its sidecar.
def test_a_text_meta_record_that_cannot_be_written_leaves_no_temporary(tmp_path):
    path = str(tmp_path / "db.dvz")
    suffix = ".text.meta"
    db = DazevizER(path, dim=4, load_text_index=True)
    db.insert([1.0, 2.0, 3.0, 4.0], {"a": 1})
    db.index_text(1, "zebra crossing")
    os.mkdir(path + suffix)
    db.flush()
    db.insert([4.0, 3.0, 2.0, 1.0], {"a": 2})
    db.close()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
    os.rmdir(path + suffix)
    with DazevizER(path, dim=4, load_text_index=True) as db:
        assert 1 in [hit.id for hit in db.search_hybrid([-9.0, -9.0, -9.0, -9.0], "zebra", top_k=2)]


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """A flushed database with both index files, so that the policy "error" finds the vector index."""
    path = str(tmp_path_factory.mktemp("indexed") / "db.dvz")
    count = 10000  # the first search builds the vector index from this size on
    db = DazevizER(path, dim=18, load_text_index=True)  # more than 16 floats a row, so it gets an index
    db.batch_insert([[float(i % 7), float(i % 11), 1.0, -1.0] + [0.0] * 14 for i in range(count)], [None] * count)
    db.index_text(1, "zebra crossing")
    db.search([1.0] * 18, top_k=3)
    db.close()
    return path


# A directory at the text index file cannot be read under any policy: it is named, as the open names
# any other file it cannot read, instead of being taken for a text index whose record does not match.
@pytest.mark.parametrize("policy", ["fallback", "build_in_memory", "error"])
@pytest.mark.parametrize("mode", ["read_write", "read_only"])
def test_a_directory_at_the_text_index_file_is_named_under_every_policy(indexed, tmp_path, mode, policy):
    shutil.copytree(os.path.dirname(indexed), tmp_path / "copy")
    path = str(tmp_path / "copy" / "db.dvz")
    os.remove(path + ".text")
    os.mkdir(path + ".text")
    before = sorted(os.listdir(tmp_path / "copy"))
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4, access_mode=mode, load_text_index=True, missing_index_policy=policy)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == (f"I/O 错误 (I/O error): 无法读取文件 (Cannot read the file): {path}.text: "
                                 "Is a directory (os error 21)")
    assert sorted(os.listdir(tmp_path / "copy")) == before
