"""A writer's names lead where they led at its open: through symbolic links into other directories, whose
changes it refuses as it refuses those of its own names, and from the working directory of the open,
whatever directory the process changes to later."""
import os
import shutil

import pytest

from dazevizer import DazevizER

LINKED = ["", ".vec", ".wal"]


def names(text, file):
    return text.endswith(f": {file}") or f": {file}: " in text


def linked_database(tmp_path):
    """A flushed database in `targets` whose main file, vector file and log are reached through links in
    `links`; returns the path by the links and the targets' folder."""
    targets, links = tmp_path / "targets", tmp_path / "links"
    targets.mkdir()
    links.mkdir()
    real = str(targets / "db.dvz")
    db = DazevizER(real, dim=4)
    for node_id in range(1, 4):
        db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
    db.close()
    path = str(links / "db.dvz")
    for name in os.listdir(targets):
        if any(name == "db.dvz" + suffix for suffix in LINKED):
            os.symlink(targets / name, links / name)
        else:
            shutil.move(str(targets / name), str(links / name))
    return path, targets


CHANGES = {
    "target removed": lambda link, target: os.remove(target),
    "target moved away": lambda link, target: os.rename(target, target + ".moved"),
    "target replaced": lambda link, target: (shutil.copy(target, target + ".new"), os.replace(target + ".new", target)),
    "link led elsewhere": lambda link, target: (shutil.copy(target, target + ".copy"), os.remove(link),
                                                os.symlink(target + ".copy", link)),
}


# Writes through links go on as through own names until something changes where a link leads; then the
# next commit refuses, naming the name the writer knows the file by.
@pytest.mark.parametrize("sync_mode", ["full", "normal"])
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("suffix", LINKED)
def test_a_change_where_a_link_leads_is_refused_at_the_next_commit(tmp_path, suffix, change, sync_mode):
    path, targets = linked_database(tmp_path)
    db = DazevizER(path, dim=4, sync_mode=sync_mode)
    for node_id in range(10, 20):
        db.insert_with_id(node_id, [1.0] * 4, None)
    CHANGES[change](path + suffix, str(targets / ("db.dvz" + suffix)))
    with pytest.raises(RuntimeError) as raised:
        db.update_payload(1, {"n": 0})
    assert names(str(raised.value), path + suffix), str(raised.value)
    with pytest.raises(RuntimeError) as raised:
        db.close()
    assert names(str(raised.value), path + suffix), str(raised.value)
    assert db.get_payload(1) == {"n": 1}


# Files made and removed beside the targets let commits through; every write reaches the files the links
# lead to.
def test_writes_through_links_are_kept_where_the_links_lead(tmp_path):
    path, targets = linked_database(tmp_path)
    db = DazevizER(path, dim=4)
    for node_id in range(10, 20):
        db.insert_with_id(node_id, [1.0] * 4, None)
        open(targets / f"other{node_id}", "wb").close()
        os.remove(targets / f"other{node_id}")
    db.update_payload(1, {"n": 0})
    del db
    assert os.path.getsize(targets / "db.dvz.wal") > 6
    reopened = DazevizER(path, dim=4)
    assert sorted(reopened.all_node_ids()) == [1, 2, 3, *range(10, 20)]
    assert reopened.get_payload(1) == {"n": 0}


# Saves through links: flushes, a compaction and the close go through, and the reopen by the links finds
# every write.
def test_saves_through_links_go_through(tmp_path):
    path, _ = linked_database(tmp_path)
    db = DazevizER(path, dim=4)
    for node_id in range(10, 13):
        db.insert_with_id(node_id, [1.0] * 4, None)
        db.flush()
    db.delete(10)
    db.compact()
    db.insert_with_id(20, [2.0] * 4, None)
    db.close()
    reopened = DazevizER(path, dim=4)
    assert sorted(reopened.all_node_ids()) == [1, 2, 3, 11, 12, 20]


# The package description's own way of opening, by a name in the working directory, then a change of
# directory: every file of the database, temporary ones included, stays in the first directory.
def test_a_writer_opened_by_a_relative_path_keeps_its_directory(tmp_path, monkeypatch):
    first, elsewhere = tmp_path / "first", tmp_path / "elsewhere"
    first.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(first)
    db = DazevizER(os.path.join("sub", "notes.db"), dim=4, load_text_index=True)
    db.insert_with_id(1, [1.0] * 4, {"n": 1})
    os.chdir(elsewhere)
    db.insert_with_id(2, [2.0] * 4, {"n": 2})
    db.index_text(2, "moved along")
    db.flush()
    db.insert_with_id(3, [3.0] * 4, {"n": 3})
    db.publish_generation_manifest("g1")
    published = DazevizER(str(first / "sub" / "notes.db"), dim=4, access_mode="immutable", load_text_index=True)
    assert sorted(published.all_node_ids()) == [1, 2, 3]
    published.close()
    db.insert_with_id(4, [4.0] * 4, {"n": 4})
    db.close()
    assert os.listdir(elsewhere) == []
    os.chdir(first)
    reopened = DazevizER("sub/notes.db", dim=4, load_text_index=True)
    assert sorted(reopened.all_node_ids()) == [1, 2, 3, 4]
    assert [hit.id for hit in reopened.search_hybrid([2.0] * 4, "moved", top_k=1)] == [2]
