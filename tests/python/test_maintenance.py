"""Compaction, migration and generation publishing from Python."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import dazevizer
from dazevizer import DazevizER

CLOSED = "数据库已关闭 (Database closed)"
READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "
INVALID = "无效输入 (Invalid input): "
HOOK_REENTRY = "Hook 在检索读锁内禁止重入同一线程的数据库写操作"


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DAZEVIZER_LOG", None)
    env["NO_COLOR"] = "1"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def fill(db):
    """Three nodes in a chain a -> b -> c; returns their ids."""
    a = db.insert([1.0, 0.0], {"name": "a"})
    b = db.insert([0.0, 1.0], {"name": "b", "tags": [1, 2]})
    c = db.insert([0.5, 0.5], {"name": "c"})
    db.link(a, b, "next", 0.5)
    db.link(b, c, "next")
    return a, b, c


def describe(db):
    """Every node with its payload and edges, in id order."""
    return [(i, db.get_payload(i), [(e.target_id, e.label, e.weight) for e in db.get_edges(i)])
            for i in sorted(db.all_node_ids())]


def thread_count():
    return len(os.listdir("/proc/self/task"))


# --- compact ---

def test_compaction_saves_the_table_so_a_reader_needs_no_recovery(path):
    writer = DazevizER(path, dim=2)
    fill(writer)
    expected = describe(writer)
    writer.compact()
    del writer  # dropped: neither flushed nor closed
    reader = DazevizER(path, access_mode="read_only")
    assert describe(reader) == expected
    reader.close()


def test_without_compaction_a_dropped_writer_leaves_recovery_to_do(path):
    # The counterpart of the test above: it shows that the reader's success came from compact.
    writer = DazevizER(path, dim=2)
    writer.flush()
    fill(writer)
    del writer  # dropped: neither flushed nor closed
    with pytest.raises(dazevizer.RecoveryRequiredError):
        DazevizER(path, access_mode="read_only")


def test_compaction_and_migration_log_their_paths(tmp_path):
    path = str(tmp_path / "logged.db")
    target = str(tmp_path / "wide.db")
    out = run_child(f"""
        import dazevizer
        dazevizer.init_logger()
        db = dazevizer.DazevizER({path!r}, dim=2)
        db.insert([1.0, 0.0], None)
        db.compact()
        db.migrate({target!r}, 3)
    """)
    assert f"手动压实开始 (Manual compaction started): {path}" in out
    assert f"手动压实完成 (Manual compaction completed): {path}" in out
    assert "维度迁移完成: 2 → 3，共迁移 1 个节点 (Dimension migration done: 2 → 3, 1 nodes migrated)" in out


def test_automatic_compaction_resets_the_log_after_its_interval(path):
    db = DazevizER(path, dim=2)
    db.flush()
    empty_log = os.path.getsize(path + ".wal")
    fill(db)
    assert os.path.getsize(path + ".wal") > empty_log
    db.enable_auto_compaction(interval_secs=1)
    for _ in range(100):
        if os.path.getsize(path + ".wal") == empty_log:
            break
        time.sleep(0.1)
    assert os.path.getsize(path + ".wal") == empty_log
    db.disable_auto_compaction()
    expected = describe(db)
    del db  # dropped: neither flushed nor closed
    reader = DazevizER(path, access_mode="read_only")
    assert describe(reader) == expected
    reader.close()


def test_one_compaction_thread_at_most(db):
    before = thread_count()
    db.enable_auto_compaction()
    db.enable_auto_compaction(3600)
    assert thread_count() == before + 1
    assert db.disable_auto_compaction() is None
    assert thread_count() == before
    assert db.disable_auto_compaction() is None
    # An interval too long to count in sleep steps still starts, and close stops the thread.
    db.enable_auto_compaction(interval_secs=2**64 - 1)
    assert thread_count() == before + 1
    db.close()
    assert thread_count() == before


def test_a_refused_enable_keeps_the_running_thread(db):
    db.enable_auto_compaction()
    running = thread_count()
    with pytest.raises(ValueError):
        db.enable_auto_compaction(0)
    assert thread_count() == running


@pytest.mark.parametrize(
    "access_mode, closed, call, error, text",
    [
        ("read_write", False, lambda db: db.enable_auto_compaction(0), ValueError, INVALID + "自动压缩间隔必须大于 0 秒"),
        ("read_only", False, lambda db: db.enable_auto_compaction(0), ValueError, READ_ONLY + "enable_auto_compaction"),
        ("read_write", True, lambda db: db.enable_auto_compaction(), ValueError, CLOSED),
        ("read_only", False, lambda db: db.compact(), RuntimeError, READ_ONLY + "compact"),
        ("read_write", True, lambda db: db.compact(), RuntimeError, CLOSED),
        ("read_only", False, lambda db: db.publish_generation_manifest("g"), RuntimeError,
         READ_ONLY + "publish_generation_manifest"),
        ("read_write", True, lambda db: db.publish_generation_manifest("g"), RuntimeError, CLOSED),
    ],
)
def test_refusals_and_their_texts(path, access_mode, closed, call, error, text):
    DazevizER(path, dim=2).close()
    db = DazevizER(path, dim=2, access_mode=access_mode)
    if closed:
        db.close()
    files_before = sorted(os.listdir(os.path.dirname(path)))
    with pytest.raises(error) as raised:
        call(db)
    assert type(raised.value) is error
    assert str(raised.value) == text
    assert sorted(os.listdir(os.path.dirname(path))) == files_before
    if not closed:
        db.close()


def test_disable_works_on_read_only_and_closed_databases(path):
    DazevizER(path, dim=2).close()
    reader = DazevizER(path, access_mode="read_only")
    assert reader.disable_auto_compaction() is None
    reader.close()
    assert reader.disable_auto_compaction() is None


@pytest.mark.parametrize(
    "call, error, fragment",
    [
        (lambda db: db.enable_auto_compaction(-1), OverflowError, None),
        (lambda db: db.enable_auto_compaction(2**64), OverflowError, None),
        (lambda db: db.enable_auto_compaction(1.5), TypeError, "interval_secs"),
        (lambda db: db.enable_auto_compaction(interval=5), TypeError, "interval"),
        (lambda db: db.migrate(b"x.db", 3), TypeError, "new_path"),
        (lambda db: db.migrate("x.db", "3"), TypeError, "new_dim"),
        (lambda db: db.migrate("x.db", -3), OverflowError, None),
        (lambda db: db.migrate("x.db"), TypeError, "new_dim"),
        (lambda db: db.publish_generation_manifest(None), TypeError, "generation_id"),
        (lambda db: db.compact(1), TypeError, None),
    ],
)
def test_argument_errors(db, call, error, fragment):
    with pytest.raises(error) as raised:
        call(db)
    if fragment:
        assert fragment in str(raised.value)
    assert db.node_count() == 0


# --- migrate ---

def test_migration_copies_nodes_and_live_edges_with_zero_vectors(open_db, tmp_path):
    db = open_db(dim=2)
    a, b, c = fill(db)
    gone = db.insert([1.0, 1.0], {"name": "gone"})
    db.link(c, gone, "to-gone")
    db.link(c, a, "back", 2.0)
    db.delete(gone)
    target = str(tmp_path / "wide.db")

    ids = db.migrate(new_path=target, new_dim=5)

    assert ids == [a, b, c]
    wide = DazevizER(target, dim=5)
    assert wide.dim() == 5
    assert describe(wide) == describe(db)
    assert all(wide.get(i).vector == [0.0] * 5 for i in ids)
    wide.update_vector([1.0, 0.0, 0.0, 0.0, 0.0], a)
    wide.close()
    assert db.node_count() == 3


@pytest.mark.parametrize("dtype, zero", [("f16", 0.0), ("u64", 0)])
def test_migration_keeps_the_element_type(open_db, tmp_path, dtype, zero):
    db = open_db(dtype=dtype, dim=2)
    db.insert_with_id(7, [1, 2], {"k": 7})
    target = str(tmp_path / "t.db")
    assert db.migrate(target, 3) == [7]
    moved = DazevizER(target, dim=3, dtype=dtype)
    assert moved.get(7).vector == [zero] * 3
    assert moved.get_payload(7) == {"k": 7}
    moved.close()


def test_migrating_an_empty_database_creates_an_empty_one(db, tmp_path):
    target = str(tmp_path / "empty.db")
    assert db.migrate(target, 3) == []
    assert os.path.exists(target)
    reader = DazevizER(target, access_mode="read_only")
    assert reader.node_count() == 0 and reader.dim() == 3
    reader.close()


def test_migration_works_on_a_read_only_source(path, tmp_path):
    writer = DazevizER(path, dim=2)
    fill(writer)
    writer.close()
    reader = DazevizER(path, access_mode="read_only")
    assert reader.migrate(str(tmp_path / "t.db"), 4) == [1, 2, 3]
    reader.close()


def test_migration_refuses_the_source_and_an_existing_database_as_value_errors(path, tmp_path):
    db = DazevizER(path, dim=2)
    fill(db)
    other = str(tmp_path / "other.db")
    DazevizER(other, dim=3).close()
    other_files = sorted(os.listdir(tmp_path))
    for target, text in [
        (path, "迁移目标不能是源数据库本身 (Migration target is the source database itself): "),
        (os.path.join(str(tmp_path), ".", "db.dvz"), "迁移目标不能是源数据库本身 (Migration target is the source database itself): "),
        (other, "迁移目标已存在数据库文件 (Migration target already holds database files): "),
    ]:
        with pytest.raises(ValueError) as raised:
            db.migrate(target, 3)
        assert str(raised.value) == INVALID + text + (other if target == other else target)
    assert sorted(os.listdir(tmp_path)) == other_files
    assert DazevizER(other, dim=3).node_count() == 0
    db.close()


def file_bytes(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


@pytest.mark.parametrize("new_dim", [0, 3], ids=["failing", "succeeding"])
def test_a_source_named_like_the_targets_vector_file_is_refused_and_keeps_its_files(tmp_path, new_dim):
    # The target "emb" would write its vector file over the source "emb.vec", and a failed migration
    # would delete it.
    source = str(tmp_path / "emb.vec")
    db = DazevizER(source, dim=2)
    fill(db)
    db.flush()
    before = file_bytes(tmp_path)
    with pytest.raises(ValueError) as raised:
        db.migrate(str(tmp_path / "emb"), new_dim)
    assert str(raised.value) == (INVALID + "迁移目标的文件与源数据库的文件重名 "
                                 "(Migration target file is a file of the source database): " + source)
    assert file_bytes(tmp_path) == before
    db.close()
    assert DazevizER(source, dim=2).node_count() == 3


def test_stray_files_at_the_target_are_refused_and_kept(db, tmp_path):
    fill(db)
    target = tmp_path / "t.db"
    for suffix in [".vec", ".flush_ok", ".tmp", ".vec.tmp"]:
        pathlib.Path(str(target) + suffix).write_bytes(b"stray " + suffix.encode())
    before = file_bytes(tmp_path)
    with pytest.raises(ValueError) as raised:
        db.migrate(str(target), 0)
    assert str(raised.value).startswith(INVALID + "迁移目标已存在数据库文件 (Migration target already holds database files): ")
    assert file_bytes(tmp_path) == before


def test_a_target_that_cannot_be_looked_at_is_a_runtime_error_naming_the_file(db, tmp_path):
    fill(db)
    blocker = tmp_path / "plain-file"
    blocker.write_bytes(b"not a directory")
    with pytest.raises(RuntimeError) as raised:
        db.migrate(str(blocker / "t.db"), 3)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == ("I/O 错误 (I/O error): 迁移前无法检查文件 (Cannot examine a file before migration): "
                                 f"{blocker / 't.db'}: Not a directory (os error 20)")
    assert blocker.read_bytes() == b"not a directory"


@pytest.mark.parametrize("suffix", [".wal", ".lock", ".vec"])
def test_a_dangling_link_at_a_target_name_is_refused_and_its_target_not_created(db, tmp_path, suffix):
    # Writing through the link would create a file outside the target's directory.
    fill(db)
    outside = tmp_path / "elsewhere" / "file"
    outside.parent.mkdir()
    target = tmp_path / "t.db"
    os.symlink(outside, str(target) + suffix)
    with pytest.raises(ValueError) as raised:
        db.migrate(str(target), 3)
    assert str(raised.value) == (INVALID + "迁移目标已存在数据库文件 (Migration target already holds database files): "
                                 + str(target) + suffix)
    assert not outside.exists() and os.listdir(outside.parent) == []
    assert os.readlink(str(target) + suffix) == str(outside)


@pytest.mark.parametrize("target, text", [
    ("alias/emb", "迁移目标的文件与源数据库的文件重名 (Migration target file is a file of the source database): "
                  "{tmp}/alias/emb.vec"),
    ("alias/emb.vec", "迁移目标不能是源数据库本身 (Migration target is the source database itself): {tmp}/alias/emb.vec"),
    ("alias/emb.vec.tarvik", "迁移目标的文件与源数据库的文件重名 (Migration target file is a file of the source database): "
                             "{tmp}/alias/emb.vec.tarvik"),
], ids=["vector file", "itself", "sidecar"])
def test_a_target_reached_through_a_linked_directory_is_compared_where_its_files_are(tmp_path, target, text):
    # "alias" names the source's directory: the text of the paths differs, the files would not.
    (tmp_path / "d").mkdir()
    os.symlink(tmp_path / "d", tmp_path / "alias")
    source = str(tmp_path / "d" / "emb.vec")
    db = DazevizER(source, dim=2)
    fill(db)
    db.flush()
    before = file_bytes(tmp_path / "d")
    for new_dim in [3, 0]:
        with pytest.raises(ValueError) as raised:
            db.migrate(str(tmp_path / target), new_dim)
        assert str(raised.value) == INVALID + text.format(tmp=tmp_path)
    assert file_bytes(tmp_path / "d") == before
    db.close()
    assert DazevizER(source, dim=2).node_count() == 3


@pytest.mark.parametrize("name, text", [
    ("", "数据库路径不能为空 (Database path must not be empty)"),
    ("t\0.db", "数据库路径不能包含 NUL 字节 (Database path must not contain a NUL byte)"),
], ids=["empty", "NUL"])
def test_migration_to_a_path_that_names_no_file_is_a_value_error_and_creates_nothing(db, tmp_path, monkeypatch,
                                                                                     name, text):
    fill(db)
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as raised:
        db.migrate(name, 3)
    assert str(raised.value) == INVALID + text
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("new_dim, text", [
    (0, "Vector dimension must be at least 1"),
    (65537, "65537"),
    (70000, "70000"),
])
def test_migration_to_a_bad_dimension_is_a_value_error_like_the_constructors_and_creates_nothing(db, tmp_path,
                                                                                                new_dim, text):
    fill(db)
    target = str(tmp_path / "bad.db")
    with pytest.raises(ValueError) as constructor:
        DazevizER(target, dim=new_dim)
    with pytest.raises(ValueError) as raised:
        db.migrate(target, new_dim)
    assert text in str(raised.value) and str(raised.value) == INVALID + str(constructor.value)
    assert not os.path.exists(target) and not os.path.exists(target + ".wal")


# --- publish_generation_manifest ---

SUFFIXES = ["", ".vec", ".flush_ok", ".tarvik", ".tarvik.meta", ".text", ".text.meta"]


def test_publish_flushes_and_describes_the_files(path):
    db = DazevizER(path, dim=2)
    fill(db)
    manifest = db.publish_generation_manifest(" g1 \t")
    assert list(manifest) == ["complete", "dim", "dtype", "files", "format_version", "generation_id", "node_count"]
    assert manifest["generation_id"] == "g1"
    assert manifest["complete"] is True
    assert (manifest["dim"], manifest["dtype"], manifest["format_version"], manifest["node_count"]) == (2, "f32", 1, 3)
    suffixes = [f["suffix"] for f in manifest["files"]]
    assert suffixes == [s for s in SUFFIXES if os.path.exists(path + s)]
    assert suffixes[:3] == ["", ".vec", ".flush_ok"]
    for entry in manifest["files"]:
        assert list(entry) == ["crc32", "size", "suffix"]
        assert entry["size"] == os.path.getsize(path + entry["suffix"])
    with open(path + ".manifest.json", encoding="utf-8") as f:
        assert json.load(f)["generation_id"] == "g1"
    db.close()


def test_a_blank_generation_id_is_refused_before_anything_is_written(path):
    db = DazevizER(path, dim=2)
    fill(db)
    with pytest.raises(RuntimeError) as raised:
        db.publish_generation_manifest(generation_id=" \u3000\n")
    assert str(raised.value) == INVALID + "generation_id 不能为空"
    assert not os.path.exists(path + ".manifest.json")
    # No flush either: the writes are still only in the log, which a reopen replays.
    assert not os.path.exists(path)
    expected = describe(db)
    del db  # dropped: neither flushed nor closed
    reopened = DazevizER(path, dim=2)
    assert describe(reopened) == expected
    reopened.close()


def test_a_published_generation_opens_immutable_in_another_process(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("g1")
    out = run_child(f"""
        from dazevizer import DazevizER
        gen = DazevizER({path!r}, access_mode="immutable", dim=2)
        print(sorted(gen.all_node_ids()), gen.get_payload(2), [e.label for e in gen.get_edges(1)])
        try:
            gen.insert([1.0, 0.0], None)
        except RuntimeError as error:
            print(error)
    """)
    assert out.splitlines() == [
        "[1, 2, 3] {'name': 'b', 'tags': [1, 2]} ['next']",
        READ_ONLY + "insert",
    ]
    db.close()


def test_a_flipped_byte_in_the_vector_file_fails_validation(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("g1")
    with open(path + ".vec", "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 0x01]))
    with pytest.raises(dazevizer.ImmutableArtifactError) as raised:
        DazevizER(path, access_mode="immutable", dim=2)
    assert ".vec" in str(raised.value)
    db.close()


def test_a_second_writer_fails_on_the_lock_while_a_generation_reader_opens(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("g1")
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=2)
    assert type(raised.value) is RuntimeError
    generation = DazevizER(path, access_mode="immutable", dim=2)
    assert generation.node_count() == 3
    generation.close()
    db.close()


def test_a_generation_reader_keeps_the_published_data_while_the_writer_goes_on(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("g1")
    reader = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys
            from dazevizer import DazevizER
            gen = DazevizER({path!r}, access_mode="immutable", dim=2)
            print("opened", flush=True)
            for line in sys.stdin:
                rows = gen.iql("MATCH (a)-[:next]->(b) RETURN a, b")
                print(sorted(gen.all_node_ids()), gen.get_payload(1), gen.get(1).vector, gen.get(2).vector,
                      len(rows), flush=True)
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert reader.stdout.readline() == "opened\n"
        answers = []
        for step in range(3):
            db.insert([0.0, 1.0], {"step": step})
            db.update_payload(1, {"name": "changed", "step": step})
            db.update_vector([0.25, float(step)], 1)
            db.update_vector([float(step), 0.25], 2)
            db.flush()
            db.compact()
            reader.stdin.write("ask\n")
            reader.stdin.flush()
            answers.append(reader.stdout.readline())
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0, reader.stderr.read()
    finally:
        if reader.poll() is None:
            reader.kill()
    assert len(set(answers)) == 1
    assert answers[0] == "[1, 2, 3] {'name': 'a'} [1.0, 0.0] [0.0, 1.0] 2\n"
    assert db.node_count() == 6
    db.close()


def test_signatures_and_the_migrate_doc():
    assert {name: getattr(DazevizER, name).__text_signature__ for name in [
        "compact", "enable_auto_compaction", "disable_auto_compaction", "migrate", "publish_generation_manifest",
    ]} == {
        "compact": "($self)",
        "enable_auto_compaction": "($self, interval_secs=7200)",
        "disable_auto_compaction": "($self)",
        "migrate": "($self, new_path, new_dim)",
        "publish_generation_manifest": "($self, generation_id)",
    }
    paragraphs = DazevizER.migrate.__doc__.split("\n\n")
    assert paragraphs[:3] == [
        "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。",
        "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。",
        "返回需要更新向量的节点 ID 列表。",
    ]
    assert "update_vector" in paragraphs[3] and DazevizER.compact.__doc__ is None


def test_inside_a_search_hook_the_maintenance_methods_change_nothing(db, tmp_path):
    # The others need the object exclusively; migrate shares it but writes the new database, which the
    # hook's thread may not do while the search holds its read lock.
    fill(db)
    target = str(tmp_path / "during.db")
    seen = {}

    class Hook:
        def on_post_search(self, hits, ctx):
            for name, call in [
                ("compact", db.compact),
                ("enable", db.enable_auto_compaction),
                ("disable", db.disable_auto_compaction),
                ("publish", lambda: db.publish_generation_manifest("g")),
                ("migrate", lambda: db.migrate(target, 3)),
            ]:
                try:
                    seen[name] = call()
                except RuntimeError as error:
                    seen[name] = str(error)
            return None

    db.set_hook(Hook())
    hits = db.search([1.0, 0.0], top_k=3, min_score=0.0)
    db.clear_hook()
    assert [hit.id for hit in hits][:1] == [1]
    assert seen == {"compact": "Already borrowed", "enable": "Already borrowed", "disable": "Already borrowed",
                    "publish": "Already borrowed", "migrate": INVALID + HOOK_REENTRY}
    assert sorted(os.listdir(tmp_path)) == ["db.dvz.dtype", "db.dvz.lock", "db.dvz.wal"]


def test_a_generation_opens_only_while_the_published_state_stands(path):
    db = DazevizER(path, dim=2)
    fill(db)
    db.publish_generation_manifest("g1")
    db.insert([0.0, 1.0], {"after": "publish"})
    with pytest.raises(dazevizer.RecoveryRequiredError):
        DazevizER(path, dim=2, access_mode="immutable")
    db.flush()
    with pytest.raises(dazevizer.ImmutableArtifactError):
        DazevizER(path, dim=2, access_mode="immutable")
    db.publish_generation_manifest("g2")
    generation = DazevizER(path, dim=2, access_mode="immutable")
    assert generation.node_count() == 4
    generation.close()
    db.close()
