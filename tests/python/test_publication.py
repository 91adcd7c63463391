"""A published generation outlives the writer's close when nothing changed, and a text index that
cannot be saved fails the flush instead of being lost."""
import os
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from conftest import run_child
from dazevizer import DazevizER, ImmutableArtifactError


def fill(db, nodes=8):
    """Nodes 1..nodes on a line, a chain of edges, each node's text "word<id>"."""
    for i in range(1, nodes + 1):
        db.insert_with_id(i, [1.0, float(i)], {"i": i})
        db.index_text(i, f"word{i} shared")
    for i in range(1, nodes):
        db.link(i, i + 1, "next", 0.5)


def describe(db):
    return [(i, db.get_payload(i), db.get(i).vector, [(e.target_id, e.label, e.weight) for e in db.get_edges(i)])
            for i in sorted(db.all_node_ids())]


def text_hit(db, word):
    """The best node for `word` by text alone (node 1 is the best by vector)."""
    hits = db.search_hybrid([1.0, 0.0], word, top_k=1, expand_depth=0, min_score=0.0, hybrid_alpha=0.0)
    return hits[0].id if hits else None


@pytest.fixture
def filled(path):
    db = DazevizER(path, dim=2, load_text_index=True)
    fill(db)
    db.close()
    return path


def open_immutable(path):
    return DazevizER(path, dim=2, access_mode="immutable", load_text_index=True)


def end_with_close(db):
    db.close()


def end_with_flush(db):
    db.flush()
    db.flush()
    db.close()


def end_with_block(db):
    with db:
        pass
    db.close()


@pytest.mark.parametrize("end", [end_with_close, end_with_flush, end_with_block])
def test_a_generation_published_then_closed_unchanged_opens_and_equals_the_writer(filled, end):
    db = DazevizER(filled, dim=2, load_text_index=True)
    db.publish_generation_manifest("r1")
    expected = describe(db)
    end(db)
    generation = open_immutable(filled)
    assert describe(generation) == expected
    assert text_hit(generation, "word6") == 6
    generation.close()
    # Publishing again and closing again keeps it openable too.
    db = DazevizER(filled, dim=2, load_text_index=True)
    db.publish_generation_manifest("r2")
    db.close()
    open_immutable(filled).close()


def transaction_insert(db):
    with db.transaction() as tx:
        tx.insert_with_id(30, [3.0, 0.0], {"tx": True})


CHANGES = [
    ("insert", lambda db: db.insert([2.0, 2.0], {"new": 1}), lambda db: len(db) == 9),
    ("insert_with_id", lambda db: db.insert_with_id(20, [2.0, 2.0], "x"), lambda db: 20 in db),
    ("batch_insert", lambda db: db.batch_insert([[2.0, 2.0]], ["b"]), lambda db: len(db) == 9),
    ("batch_insert_with_ids", lambda db: db.batch_insert_with_ids([21], [[2.0, 2.0]], ["b"]), lambda db: 21 in db),
    ("delete", lambda db: db.delete(3), lambda db: 3 not in db),
    ("link", lambda db: db.link(8, 1, "wrap"), lambda db: [e.label for e in db.get_edges(8)] == ["wrap"]),
    ("link weight", lambda db: db.link(1, 2, "next", 0.25), lambda db: db.get_edges(1)[0].weight == 0.25),
    ("unlink", lambda db: db.unlink(1, 2), lambda db: db.get_edges(1) == []),
    ("unlink label", lambda db: db.unlink(1, 2, "next"), lambda db: db.get_edges(1) == []),
    ("update_payload", lambda db: db.update_payload(2, {"p": 2}), lambda db: db.get_payload(2) == {"p": 2}),
    ("patch_payload", lambda db: db.patch_payload(2, {"q": 1}), lambda db: db.get_payload(2) == {"i": 2, "q": 1}),
    ("update_vector", lambda db: db.update_vector([5.0, -1.0], 2), lambda db: db.get(2).vector == [5.0, -1.0]),
    ("transaction", transaction_insert, lambda db: 30 in db),
    ("iql_mut", lambda db: db.iql_mut("CREATE (n {title: 'made'})"), lambda db: len(db) == 9),
    ("index_text", lambda db: db.index_text(4, "fresh"), lambda db: text_hit(db, "fresh") == 4),
    ("index_keyword", lambda db: db.index_keyword(5, "Kw"), lambda db: True),
]


@pytest.mark.parametrize("name,change,shows", CHANGES, ids=[c[0] for c in CHANGES])
def test_every_change_then_close_makes_the_generation_stale_and_is_saved(filled, name, change, shows):
    db = DazevizER(filled, dim=2, load_text_index=True)
    db.publish_generation_manifest("r1")
    change(db)
    db.close()
    with pytest.raises(ImmutableArtifactError):
        open_immutable(filled)
    reopened = DazevizER(filled, dim=2, load_text_index=True)
    assert shows(reopened)
    reopened.close()


INDEXED = 10_000  # the first search builds the vector index from this size on
INDEXED_DIM = 18  # rows of 16 floats or fewer are scanned, and no index is built for them


def wide(x, y):
    """The 2-element row (x, y) padded with zeros to INDEXED_DIM: its cosines stay those of (x, y)."""
    return [x, y] + [0.0] * (INDEXED_DIM - 2)


def test_a_vector_index_built_after_publication_is_saved_and_ends_the_generation(path):
    db = DazevizER(path, dim=INDEXED_DIM)
    count = 10_000  # the first search builds the index from this size on
    db.batch_insert_with_ids(list(range(1, count + 1)), [wide(1.0, float(i)) for i in range(count)], [None] * count)
    db.publish_generation_manifest("r1")
    assert not os.path.exists(path + ".tarvik")
    db.search(wide(1.0, 0.0), top_k=2)
    db.close()
    assert os.path.exists(path + ".tarvik")
    with pytest.raises(ImmutableArtifactError):
        open_immutable(path)


def test_what_a_reopen_replays_is_saved_by_its_close(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("r1")
    db.insert_with_id(40, [4.0, 0.0], "logged only")
    del db  # dropped without close: the insert is in the log alone
    DazevizER(path, dim=2).close()
    assert os.path.getsize(path + ".wal") == 6
    with pytest.raises(ImmutableArtifactError):
        open_immutable(path)
    reader = DazevizER(path, dim=2, access_mode="read_only")
    assert 40 in reader
    reader.close()


def test_a_text_index_that_cannot_be_saved_fails_the_flush_and_the_close_until_it_can(path):
    db = DazevizER(path, dim=2, load_text_index=True)
    fill(db, nodes=200)
    os.mkdir(path + ".text")
    for call in (db.flush, db.close):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == ("I/O 错误 (I/O error): TextIndex 持久化失败 (TextIndex persist failed): 无法替换文件 "
                                     f"(Cannot replace the file): {path}.text: Is a directory (os error 21)")
        assert not os.path.exists(path + ".text.tmp")
        assert os.path.getsize(path + ".wal") == 6  # the rest is saved
    db.insert_with_id(500, [5.0, 0.0], "after")  # a failed close leaves the database open
    os.rmdir(path + ".text")
    db.close()
    reopened = DazevizER(path, dim=2, load_text_index=True)
    assert 500 in reopened
    assert text_hit(reopened, "word150") == 150
    reopened.close()


FULL_DISK_CHILD = """
    import os, resource, signal, sys
    from dazevizer import DazevizER
    path = sys.argv[1]
    db = DazevizER(path, dim=2, load_text_index=True)
    for i in range(1, 201):
        db.insert_with_id(i, [1.0, float(i)], {"i": i})
        db.index_text(i, " ".join(f"w{i}x{j}" for j in range(300)))
    db.flush()
    db.index_text(7, "late words")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = os.path.getsize(path) + 4096
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        db.flush()
        print("flushed")
    except RuntimeError as e:
        print("refused", path + ".text" in str(e), os.path.exists(path + ".text.tmp"))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    db.close()
"""


def test_a_text_index_over_the_file_size_limit_fails_the_flush_and_a_later_one_saves_it(path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(dazevizer.__file__)))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FULL_DISK_CHILD), path], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused", "True", "False"]
    reopened = DazevizER(path, dim=2, load_text_index=True)
    assert text_hit(reopened, "late") == 7
    assert text_hit(reopened, "w150x3") == 150
    reopened.close()


def unlink_nothing_in_a_transaction(db):
    with db.transaction() as tx:
        tx.unlink(1, 5)
        tx.unlink(8, 1, "next")


# Every kind of write, those that change nothing and those refused included: a record that changed
# nothing (an unlink of an edge that is not there) stayed in the log through every flush and close,
# keeping read-only and immutable opens out.
WRITES = [(name, change, False) for name, change, _ in CHANGES] + [
    ("unlink of an absent edge", lambda db: db.unlink(1, 5), False),
    ("unlink of an absent label", lambda db: db.unlink(1, 2, "other"), False),
    ("unlink from a node without edges", lambda db: db.unlink(8, 1), False),
    ("transaction of unlinks of nothing", unlink_nothing_in_a_transaction, False),
    ("delete of an absent node", lambda db: db.delete(999), True),
    ("link to an absent node", lambda db: db.link(1, 999), True),
    ("update_payload of an absent node", lambda db: db.update_payload(999, {}), True),
    ("insert of a wrong dimension", lambda db: db.insert([1.0], {}), True),
]


def write(db, change, refused):
    if refused:
        with pytest.raises((RuntimeError, ValueError)):
            change(db)
    else:
        change(db)


@pytest.mark.parametrize("name,change,refused", WRITES, ids=[w[0] for w in WRITES])
def test_after_any_write_a_close_leaves_the_log_empty_and_a_later_generation_opens(filled, name, change, refused):
    db = DazevizER(filled, dim=2, load_text_index=True)
    write(db, change, refused)
    db.close()
    assert os.path.getsize(filled + ".wal") == 6
    DazevizER(filled, dim=2, access_mode="read_only").close()

    db = DazevizER(filled, dim=2, load_text_index=True)
    write(db, unlink_nothing_in_a_transaction, False)
    db.publish_generation_manifest("after")
    open_immutable(filled).close()  # while the writer lives
    db.close()
    assert os.path.getsize(filled + ".wal") == 6
    open_immutable(filled).close()


def test_a_vector_index_that_failed_to_save_is_saved_by_the_next_close(path):
    db = DazevizER(path, dim=INDEXED_DIM)
    count = 10_000  # the first search builds the index from this size on
    db.batch_insert_with_ids(list(range(1, count + 1)), [wide(1.0, float(i)) for i in range(count)], [None] * count)
    blocked = path + ".tarvik.tmp"  # the index file's temporary name
    os.mkdir(blocked)
    db.search(wide(1.0, 0.0), top_k=2)
    db.flush()  # the index save fails with a warning; everything else is saved
    assert not os.path.exists(path + ".tarvik.meta")
    os.rmdir(blocked)
    db.close()
    assert os.path.exists(path + ".tarvik") and os.path.exists(path + ".tarvik.meta")
    reopened = DazevizER(path, dim=INDEXED_DIM, access_mode="read_only", missing_index_policy="error")
    assert len(reopened) == count
    reopened.close()




def save_all_but_the_vector_index(path):
    """A writer whose latest change is saved but for the vector index file, whose temporary name stays
    blocked."""
    db = DazevizER(path, dim=INDEXED_DIM)
    db.batch_insert_with_ids(list(range(1, INDEXED + 1)), [wide(1.0, float(i)) for i in range(INDEXED)],
                             [{"i": i} for i in range(INDEXED)])
    db.search(wide(1.0, 0.0), top_k=2)
    db.flush()
    db.insert_with_id(INDEXED + 1, wide(-5.0, 3.0), {"late": True})
    os.mkdir(path + ".tarvik.tmp")  # the index file's temporary name
    db.flush()  # the index save fails with a warning; everything else is saved
    return db


def publish_while_the_index_save_fails(path):
    """As save_all_but_the_vector_index, published meanwhile; the way is clear again when it returns."""
    db = save_all_but_the_vector_index(path)
    db.publish_generation_manifest("g1")  # tries the index save again, and fails again
    os.rmdir(path + ".tarvik.tmp")
    return db


def how_the_late_row_was_searched(generation):
    """What a miss of the late row needs to be told apart: the route that answered (vector index or exact
    scan) with its figures, and the exact scan's own answer."""
    _, context = generation.search_with_context(wide(-5.0, 3.0), top_k=1, expand_depth=0, min_score=0.5)
    exact = [(hit.id, hit.score) for hit in generation.search_exact(wide(-5.0, 3.0), 2)]
    return f"observations={context.observations} counts={context.counts} exact={exact}"


def expect_the_published_rows(path, **options):
    generation = DazevizER(path, dim=INDEXED_DIM, access_mode="immutable", **options)
    assert len(generation) == INDEXED + 1
    assert generation.get_payload(INDEXED + 1) == {"late": True}
    hits = generation.search(wide(-5.0, 3.0), top_k=1)
    assert [hit.id for hit in hits] == [INDEXED + 1], how_the_late_row_was_searched(generation)
    generation.close()


# A generation published while the vector index file waits to be saved lists the files as they are;
# readers set the stale index file aside. A flush or close with nothing else to save leaves it so (it
# saved the index file over the generation, and every later open of it was refused); the next change
# saves the index with it.
@pytest.mark.parametrize("closes", [False, True], ids=["flush", "close"])
def test_a_vector_index_waiting_to_be_saved_at_publication_leaves_the_generation_openable(path, closes):
    db = publish_while_the_index_save_fails(path)
    if closes:
        db.close()
    else:
        db.flush()
    expect_the_published_rows(path)
    with pytest.raises(ImmutableArtifactError, match="Tarvik sidecar 元数据不匹配$"):
        DazevizER(path, dim=INDEXED_DIM, access_mode="immutable", missing_index_policy="error")
    if closes:
        db = DazevizER(path, dim=INDEXED_DIM)  # deletes the stale index file, which ends the generation
        with pytest.raises(ImmutableArtifactError):
            open_immutable(path)
    db.insert_with_id(INDEXED + 2, wide(6.0, 1.0), None)
    db.search(wide(1.0, 0.0), top_k=2)
    db.close()
    with pytest.raises(ImmutableArtifactError):
        open_immutable(path)
    reopened = DazevizER(path, dim=INDEXED_DIM, access_mode="read_only", missing_index_policy="error")
    assert len(reopened) == INDEXED + 2
    reopened.close()


PUBLISH_LOGGED = """
    import sys
    import dazevizer
    sys.path.insert(0, sys.argv[2])
    from test_publication import publish_while_the_index_save_fails
    dazevizer.init_logger()
    publish_while_the_index_save_fails(sys.argv[1]).close()
"""


def test_a_generation_published_without_an_up_to_date_vector_index_says_so(path):
    done = run_child(PUBLISH_LOGGED, path, os.path.dirname(__file__))
    assert done.returncode == 0, done.stderr
    assert ("向量索引文件未能保存，generation 中没有最新的向量索引 (The vector index file could not be saved: the "
            f"generation holds no up-to-date vector index): {path}") in done.stdout


def test_publishing_again_once_the_vector_index_can_be_saved_saves_it_into_the_new_generation(path):
    db = publish_while_the_index_save_fails(path)
    assert ".tarvik.meta" in [f["suffix"] for f in db.publish_generation_manifest("g2")["files"]]
    db.close()
    expect_the_published_rows(path, missing_index_policy="error")


# A publication refused for its id wrote nothing before: its flush saved the vector index held back
# for the standing generation, which no open could load from then on, after the close too.
def test_a_blank_id_is_refused_before_the_held_index_save_is_written(path):
    db = publish_while_the_index_save_fails(path)
    db.flush()
    listed = read_bytes(path + ".manifest.json")
    with pytest.raises(RuntimeError, match="generation_id 不能为空$"):
        db.publish_generation_manifest("   ")
    assert read_bytes(path + ".manifest.json") == listed
    expect_the_published_rows(path)
    db.close()
    expect_the_published_rows(path)


MISSING = "I/O 错误 (I/O error): 无法读取文件 (Cannot read the file): {}: No such file or directory (os error 2)"
IO_EXAMINE = "I/O 错误 (I/O error): 无法检查文件 (Cannot examine the file): {}: No such file or directory (os error 2)"


def read_bytes(name):
    with open(name, "rb") as f:
        return f.read()


def take_away(name, how):
    """Moves the file at `name` aside, leaving nothing or a link that leads nowhere; returns a function
    that puts it back."""
    os.rename(name, name + ".aside")
    if how == "dangling":
        os.symlink(name + ".nowhere", name)

    def put_back():
        if how == "dangling":
            os.remove(name)
        os.rename(name + ".aside", name)
    return put_back


# A flush marker deleted while the writer has nothing new to save: the flush writes no file, so the
# publication looks for it itself. It listed what was left and reported success, and no open of that
# generation could load it. The earlier generation stands once the file is back. (A vector file the
# writer saved and that was then removed is written again by the publication.)
@pytest.mark.parametrize("suffix", [".flush_ok"])
def test_publishing_refuses_a_vector_file_or_marker_that_is_gone(path, suffix):
    db = DazevizER(path, dim=2)
    db.insert_with_id(1, [1.0, 2.0], {"i": 1})
    db.publish_generation_manifest("g1")
    earlier = read_bytes(path + ".manifest.json")
    put_back = take_away(path + suffix, "removed")
    with pytest.raises(RuntimeError) as raised:
        db.publish_generation_manifest("g2")
    assert str(raised.value) == MISSING.format(path + suffix)
    assert read_bytes(path + ".manifest.json") == earlier
    put_back()
    with open_immutable(path) as generation:
        assert generation.get_payload(1) == {"i": 1}
    db.close()
    with open_immutable(path) as generation:
        assert generation.get_payload(1) == {"i": 1}


# A publication refused for a vector file that is gone (or cannot be followed) does not save the vector
# index held back for the standing generation: the save wrote over the index files that generation
# lists, and it no longer opened once the vector file was back. The next publication saves the index.
@pytest.mark.parametrize("how, text", [("dangling", IO_EXAMINE)], ids=["dangling"])
def test_a_refused_publication_leaves_the_standing_generation_and_its_held_index_save(path, how, text):
    db = publish_while_the_index_save_fails(path)
    listed = read_bytes(path + ".manifest.json")
    put_back = take_away(path + ".vec", how)
    with pytest.raises(RuntimeError) as raised:
        db.publish_generation_manifest("g2")
    assert str(raised.value) == text.format(path + ".vec")
    put_back()
    assert read_bytes(path + ".manifest.json") == listed
    expect_the_published_rows(path)
    assert ".tarvik.meta" in [f["suffix"] for f in db.publish_generation_manifest("g2")["files"]]
    db.close()
    expect_the_published_rows(path, missing_index_policy="error")


# A publication that fails before any generation lists the files as they are holds back no vector index
# save: the close saves it (it waited for the next change, so a reopen had to drop the stale file).
def test_a_failed_publication_leaves_the_vector_index_save_to_the_next_flush(path):
    db = save_all_but_the_vector_index(path)
    os.mkdir(path + ".manifest.json.tmp")  # the manifest's temporary name
    with pytest.raises(RuntimeError, match="manifest.json.tmp"):
        db.publish_generation_manifest("g1")
    os.rmdir(path + ".manifest.json.tmp")
    os.rmdir(path + ".tarvik.tmp")
    db.close()
    reopened = DazevizER(path, dim=INDEXED_DIM, access_mode="read_only", missing_index_policy="error")
    assert len(reopened) == INDEXED + 1
    reopened.close()


def index_and_close(path, node, text, **options):
    db = DazevizER(path, dim=2, **options)
    db.index_text(node, text)
    db.close()


def test_text_indexed_without_loading_the_text_index_keeps_the_saved_text(path):
    db = DazevizER(path, dim=2)
    fill(db, nodes=3)
    db.close()
    index_and_close(path, 3, "needle haystack", load_text_index=True)
    index_and_close(path, 2, "another words")  # load_text_index=False: the saved text is read first
    db = DazevizER(path, dim=2, load_text_index=True)
    assert text_hit(db, "needle") == 3
    assert text_hit(db, "another") == 2
    assert text_hit(db, "word3") == 3
    db.close()


def damage_text(path):
    with open(path + ".text", "r+b") as f:
        f.seek(8)
        f.write(b"\xff" * 8)


def unfollowable_text(path):
    os.symlink(os.path.join(os.path.dirname(path), "unmounted", "volume"), path + ".text.link")
    os.rename(path + ".text", path + ".text.aside")
    os.rename(path + ".text.link", path + ".text")


# A text index file a session without load_text_index cannot read refuses its first text change, which
# would otherwise have been saved over it; the file stays as it was.
UNREADABLE_TEXT = [
    (damage_text, "文件损坏 (Corrupted file): TextIndex sidecar 无法完整读取，文本索引未修改 (The text index file "
                  "does not read whole; the text index was not changed): {path}.text"),
    (unfollowable_text, "I/O 错误 (I/O error): 无法检查文件 (Cannot examine the file): {path}.text: No such file or "
                        "directory (os error 2)"),
]


@pytest.mark.parametrize("spoil,text", UNREADABLE_TEXT, ids=["damaged", "unfollowable"])
@pytest.mark.parametrize("change", [lambda db: db.index_text(2, "x"), lambda db: db.index_keyword(2, "x"),
                                    lambda db: db.build_text_index()], ids=["index_text", "index_keyword",
                                                                            "build_text_index"])
def test_a_text_change_is_refused_while_the_saved_text_cannot_be_read(filled, spoil, text, change):
    spoil(filled)
    saved = os.readlink(filled + ".text") if os.path.islink(filled + ".text") else open(filled + ".text", "rb").read()
    db = DazevizER(filled, dim=2)
    with pytest.raises(RuntimeError) as raised:
        change(db)
    assert str(raised.value) == text.format(path=filled)
    db.close()
    now = os.readlink(filled + ".text") if os.path.islink(filled + ".text") else open(filled + ".text", "rb").read()
    assert now == saved
