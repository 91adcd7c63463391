import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from dazevizer import DazevizER


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DAZEVIZER_LOG", None)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


def test_a_writer_that_dies_without_closing_is_recovered_by_the_next_writer(tmp_path):
    path = str(tmp_path / "main.db")
    # The child flushes once (so a main file exists), then logs two more inserts under "full" and
    # ends without closing, dropping or flushing.
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dim=3, sync_mode="full")
        db.insert_with_id(1, [1.0, 0.0, 0.0], {{"n": 1}})
        db.flush()
        db.insert_with_id(2, [0.0, 1.0, 0.0], {{"n": 2}})
        db.insert_with_id(3, [0.0, 0.0, 1.0], {{"n": 3}})
        os._exit(0)
    """)
    with pytest.raises(dazevizer.RecoveryRequiredError) as raised:
        DazevizER(path, access_mode="read_only")
    assert isinstance(raised.value, RuntimeError)
    try:
        DazevizER(path, access_mode="read_only")
    except RuntimeError as error:
        assert type(error) is dazevizer.RecoveryRequiredError
    else:
        pytest.fail("the read-only open should need recovery")

    # Replays that end without a flush leave the log as it was; only init_logger makes them visible.
    reopen = f"""
        import os, dazevizer
        {{}}
        db = dazevizer.DazevizER({path!r}, dim=3)
        assert len(db) == 3
        os._exit(0)
    """
    assert run_child(reopen.format("")).stdout == ""
    logged = run_child(reopen.format("dazevizer.init_logger()")).stdout
    assert "Recovering 2 entries from WAL" in logged and "dazevizer::database" in logged

    db = DazevizER(path, dim=3)
    assert sorted(db.all_node_ids()) == [1, 2, 3]
    assert db.get_payload(3) == {"n": 3}
    db.close()
    reader = DazevizER(path, access_mode="read_only")
    assert len(reader) == 3
    reader.close()


# A database whose writes live in its log alone (its writer ended without a flush) keeps the dimension
# and element type they were written in, whatever the next open is told; each case fails where the
# open took its `dim` argument instead, dropping every write for good at its first flush.
DIM = 64
NODES = list(range(1, 13))
ROWS = {i: [(i * 3 + k) % 11 for k in range(DIM)] for i in NODES}
TYPES = ["f32", "f16", "u64"]
WRONG_DIMS = [{}, {"dim": 16}, {"dim": 128, "memory_limit_mb": 64}]
WRONG_DIM_IDS = ["no dim", "dim=16", "dim=128, memory limit"]


def crash_after_writes(path, dtype, dim=DIM):
    """A child writes 12 nodes, 11 edges and a payload update, then ends without closing."""
    rows = {i: row[:dim] + [0] * (dim - len(row)) for i, row in ROWS.items()}
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dim={dim}, dtype={dtype!r})
        for node_id, row in {rows!r}.items():
            db.insert_with_id(node_id, row, {{"n": node_id}})
        for node_id in range(1, 12):
            db.link(node_id, node_id + 1, "next", 1.0)
        db.update_payload(5, {{"n": 55}})
        os._exit(0)
    """)


def expect_every_write(path, dtype):
    db = DazevizER(path, dim=DIM, dtype=dtype)
    assert db.dim() == DIM
    assert sorted(db.all_node_ids()) == NODES
    assert sum(len(db.get_edges(i)) for i in NODES) == 11
    assert db.get_payload(5) == {"n": 55}
    assert all(db.get(i).vector == ROWS[i] for i in NODES)
    db.close()


def end_with_close(path, dtype, options):
    db = DazevizER(path, dtype=dtype, **options)
    assert (db.dim(), len(db)) == (DIM, 12)
    db.close()


def end_with_block(path, dtype, options):
    with DazevizER(path, dtype=dtype, **options) as db:
        assert (db.dim(), len(db)) == (DIM, 12)


def end_with_auto_compaction(path, dtype, options):
    # Never closed: the compaction's save is the one that writes the main file.
    run_child(f"""
        import os, time
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dtype={dtype!r}, **{options!r})
        db.enable_auto_compaction(1)
        deadline = time.monotonic() + 60
        while not os.path.exists({path!r}) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert os.path.exists({path!r})
        os._exit(0)
    """)


@pytest.mark.parametrize("end", [end_with_close, end_with_block, end_with_auto_compaction],
                         ids=["close", "with", "auto-compaction"])
@pytest.mark.parametrize("options", WRONG_DIMS, ids=WRONG_DIM_IDS)
@pytest.mark.parametrize("dtype", TYPES)
def test_a_log_only_database_reopened_without_its_dimension_keeps_every_write(tmp_path, dtype, options, end):
    path = str(tmp_path / "db.dvz")
    crash_after_writes(path, dtype)
    end(path, dtype, options)
    expect_every_write(path, dtype)


@pytest.mark.parametrize("options", WRONG_DIMS, ids=WRONG_DIM_IDS)
def test_a_migration_after_such_an_open_copies_every_row(tmp_path, options):
    path = str(tmp_path / "db.dvz")
    target = str(tmp_path / "moved.dvz")
    crash_after_writes(path, "f32")
    db = DazevizER(path, **options)
    assert sorted(db.migrate(target, DIM)) == NODES
    db.close()
    moved = DazevizER(target, dim=DIM)
    assert sorted(moved.all_node_ids()) == NODES
    assert sum(len(moved.get_edges(i)) for i in NODES) == 11
    assert moved.get_payload(5) == {"n": 55}
    moved.close()


def files_of(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def disagreeing(path, lengths):
    return ("文件损坏 (Corrupted file): WAL 中的向量长度不一致，无法确定数据库的维度，各长度的写入数: "
            f"{lengths} (The log's vectors disagree in length; the database's dimension cannot be told; "
            f"writes per length: {lengths}): {path}.wal")


# The text names every length the log holds, so that a split can make a database for each.
@pytest.mark.parametrize("others", [[8], [8, 16]], ids=["two lengths", "three lengths"])
def test_a_log_whose_vectors_disagree_in_length_is_refused_and_kept(tmp_path, others):
    # Such a log was left by a session opened at another dimension than its log's before this was mended.
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    crash_after_writes(path, "f32", dim=4)
    header = 6
    for dim in others:
        (tmp_path / str(dim)).mkdir()
        crash_after_writes(str(tmp_path / str(dim) / "db.dvz"), "f32", dim=dim)
        with open(path + ".wal", "ab") as log:
            log.write((tmp_path / str(dim) / "db.dvz.wal").read_bytes()[header:])
    before = files_of(tmp_path / "a")
    for options in WRONG_DIMS + [{"dim": 4}, {"dim": 8}]:
        with pytest.raises(RuntimeError) as raised:
            DazevizER(path, **options)
        assert str(raised.value) == disagreeing(path, ", ".join(f"{dim} (12)" for dim in [4] + others))
        assert files_of(tmp_path / "a") == before


LONG = 1536
LONG_ROWS = {101: [float(k % 7) for k in range(LONG)], 102: [float(k % 5) for k in range(LONG)]}


def append_log(path, other):
    header = 6
    with open(path + ".wal", "ab") as log, open(other + ".wal", "rb") as logged:
        log.write(logged.read()[header:])


def append_long_writes(path):
    """Appends to the log at `path` two inserts of length 1536, an edge between them and a patch of one,
    as a session opened at that dimension over the same log and then killed leaves them."""
    other = os.path.join(os.path.dirname(path), "..", "long", "db.dvz")
    os.mkdir(os.path.dirname(other))
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({other!r}, dim={LONG})
        for node_id, row in {LONG_ROWS!r}.items():
            db.insert_with_id(node_id, row, {{"n": node_id}})
        db.link(101, 102, "next", 0.5)
        db.patch_payload(101, {{"seen": True}})
        os._exit(0)
    """)
    append_log(path, other)


def log_only_of_two_lengths(path):
    crash_after_writes(path, "f32")
    append_long_writes(path)
    return NODES


def main_file_beside_a_log_of_two_lengths(path):
    nodes = flushed_then_crashed(path, torn=False)
    append_long_writes(path)
    return nodes


def main_file_beside_a_log_of_another_length(path):
    DazevizER(path, dim=DIM).close()
    append_long_writes(path)
    return []


SHORT = 768


def append_session(path, length, node_ids, then=""):
    """Appends to the log at `path` an insert of length `length` for each id, then `then`, as a session
    opened at that dimension over the same log and then killed leaves them."""
    other = os.path.join(os.path.dirname(path), "..", f"length{length}", "db.dvz")
    os.mkdir(os.path.dirname(other))
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({other!r}, dim={length})
        for node_id in {node_ids!r}:
            db.insert_with_id(node_id, [float(node_id)] * {length}, {{"n": node_id}})
        {then}
        os._exit(0)
    """)
    append_log(path, other)


def log_only_of_three_lengths(path):
    nodes = log_only_of_two_lengths(path)
    append_session(path, SHORT, [201])
    return nodes


def main_file_beside_a_log_of_three_lengths(path):
    nodes = main_file_beside_a_log_of_two_lengths(path)
    append_session(path, SHORT, [201])
    return nodes


# Beside a main file, replay would skip the logged writes of another length than its header's, and the
# next flush would drop them for good: the open is refused and changes no file, as without one. The
# text names every length logged with its count of writes, the main file's own included.
@pytest.mark.parametrize("make, lengths", [(main_file_beside_a_log_of_two_lengths, "64 (1), 1536 (2)"),
                                           (main_file_beside_a_log_of_another_length, "1536 (2)"),
                                           (main_file_beside_a_log_of_three_lengths, "64 (1), 1536 (2), 768 (1)")],
                         ids=["log of two lengths", "log of another length", "log of three lengths"])
def test_logged_writes_of_another_length_than_the_main_files_are_refused_and_kept(tmp_path, make, lengths):
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    make(path)
    before = files_of(tmp_path / "a")
    for options in WRONG_DIMS + [{"dim": DIM}, {"dim": LONG}, {"sync_mode": "full"}]:
        with pytest.raises(RuntimeError) as raised:
            DazevizER(path, **options)
        assert str(raised.value) == (
            "文件损坏 (Corrupted file): WAL 中的向量长度与数据库文件的维度 64 不一致，各长度的写入数: "
            f"{lengths} (The log holds vectors of another length than the database file's dimension 64; "
            f"writes per length: {lengths}): {path}.wal")
        assert files_of(tmp_path / "a") == before


def expect_long_writes(other):
    db = DazevizER(other, access_mode="read_only")
    assert (db.dim(), sorted(db.all_node_ids())) == (LONG, [101, 102])
    assert all(db.get(i).vector == LONG_ROWS[i] for i in LONG_ROWS)
    assert db.get_payload(101) == {"n": 101, "seen": True} and db.get_payload(102) == {"n": 102}
    assert [(e.target_id, e.label, e.weight) for e in db.get_edges(101)] == [(102, "next", 0.5)]
    db.close()


# The way out the README gives for such a log: each length's writes replayed into a database of its own,
# from a copy of the log kept until both are checked, the open told to skip the other length's writes.
@pytest.mark.parametrize("make", [log_only_of_two_lengths, main_file_beside_a_log_of_two_lengths],
                         ids=["log only", "main file"])
def test_a_log_of_two_lengths_is_split_as_the_readme_says(tmp_path, make):
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    nodes = make(path)
    logged = open(path + ".wal", "rb").read()

    shutil.copy(path + ".wal", path + ".wal.mixed")
    DazevizER(path, dim=64, skip_other_lengths=True).close()
    other = path + ".dim1536"
    shutil.copy(path + ".wal.mixed", other + ".wal")
    DazevizER(other, dim=1536, skip_other_lengths=True).close()

    db = DazevizER(path, access_mode="read_only")
    assert (db.dim(), sorted(db.all_node_ids())) == (DIM, nodes)
    assert all(db.get(i).vector == ROWS[i] for i in NODES)
    assert db.get_payload(5) == ({"n": 55} if make is log_only_of_two_lengths else {"n": 5})
    assert sum(len(db.get_edges(i)) for i in nodes) == (11 if make is log_only_of_two_lengths else 0)
    db.close()
    expect_long_writes(other)
    assert open(path + ".wal.mixed", "rb").read() == logged


def open_telling_what_it_skipped(path, dim):
    """Opens the database at `path` keeping the writes of length `dim` and closes it, in a child whose
    log goes to its output; returns that output."""
    return run_child(f"""
        import dazevizer
        dazevizer.init_logger()
        dazevizer.DazevizER({path!r}, dim={dim}, skip_other_lengths=True).close()
    """).stdout


# The README's split takes one copy of the log per length the refusal names; each open that skips
# says, per length, how many inserts and vector updates it skipped, so none goes unnoticed.
@pytest.mark.parametrize("make", [log_only_of_three_lengths, main_file_beside_a_log_of_three_lengths],
                         ids=["log only", "main file"])
def test_a_log_of_three_lengths_is_split_into_a_copy_per_length(tmp_path, make):
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    nodes = make(path)
    logged = {DIM: 12 if make is log_only_of_three_lengths else 1, LONG: 2, SHORT: 1}
    kept_at = {DIM: path, LONG: path + ".dim1536", SHORT: path + ".dim768"}
    shutil.copy(path + ".wal", path + ".wal.mixed")
    for length, name in kept_at.items():
        if name != path:
            shutil.copy(path + ".wal.mixed", name + ".wal")
        told = open_telling_what_it_skipped(name, length)
        for other, inserts in logged.items():
            skipped = f"WAL replay skipped {inserts} inserts and 0 vector updates of length {other}): {name}.wal"
            assert (skipped in told) == (other != length)

    db = DazevizER(path, access_mode="read_only")
    assert (db.dim(), sorted(db.all_node_ids())) == (DIM, nodes)
    db.close()
    expect_long_writes(kept_at[LONG])
    db = DazevizER(kept_at[SHORT], access_mode="read_only")
    assert (db.dim(), db.all_node_ids(), db.get(201).vector) == (SHORT, [201], [201.0] * SHORT)
    db.close()


def kept_node_in_the_data_file(path):
    flushed_then_crashed(path, torn=False)
    append_session(path, LONG, [5], then='db.patch_payload(5, {"seen": True})')


def kept_node_in_the_log(path):
    crash_after_writes(path, "f32")
    append_session(path, LONG, [5], then='db.patch_payload(5, {"seen": True})')


# An insert skipped for its length whose id a kept node has (in the data file, or inserted at the kept
# length before or after it) leaves the later records on that id ambiguous: a patch or delete of the
# skipped node would reach the kept one. The open is refused, naming the id, and changes no file.
@pytest.mark.parametrize("make, kept, skipped", [(kept_node_in_the_data_file, DIM, LONG),
                                                 (kept_node_in_the_log, DIM, LONG),
                                                 (kept_node_in_the_log, LONG, DIM)],
                         ids=["data file", "kept insert first", "kept insert later"])
def test_an_id_inserted_at_two_lengths_is_refused_under_skip(tmp_path, make, kept, skipped):
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    make(path)
    before = files_of(tmp_path / "a")
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=kept, skip_other_lengths=True)
    assert str(raised.value) == (
        f"文件损坏 (Corrupted file): WAL 中长度 {skipped} 的插入与保留的维度 {kept} 的节点同为 id 5，其后对该 id 的记录"
        f"无法区分 (The log inserts id 5 at length {skipped} as well as at the kept dimension {kept}; the later "
        f"records on that id cannot be told apart): {path}.wal")
    assert files_of(tmp_path / "a") == before


# Without a main file the `dim` given is the length kept: one the log does not hold would keep
# nothing, and the close would empty the log.
@pytest.mark.parametrize("options", WRONG_DIMS, ids=WRONG_DIM_IDS)
def test_skipping_keeps_only_a_length_the_log_holds(tmp_path, options):
    (tmp_path / "a").mkdir()
    path = str(tmp_path / "a" / "db.dvz")
    crash_after_writes(path, "f32")
    append_session(path, SHORT, [201])
    before = files_of(tmp_path / "a")
    dim = options.get("dim", 1536)
    with pytest.raises(ValueError) as raised:
        DazevizER(path, skip_other_lengths=True, **options)
    assert str(raised.value) == (
        f"skip_other_lengths 保留的 dim {dim} 不是 WAL 中的向量长度，各长度的写入数: 64 (12), 768 (1) "
        f"(skip_other_lengths keeps dim {dim}, which no logged vector has; writes per length: 64 (12), 768 (1)): "
        f"{path}.wal")
    assert files_of(tmp_path / "a") == before


def flushed_then_crashed(path, torn):
    """A child flushes 12 nodes, logs a 13th and ends without closing; `torn` then drops the flush
    marker, as a crash inside a later flush leaves the pair."""
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dim={DIM})
        for node_id, row in {ROWS!r}.items():
            db.insert_with_id(node_id, row, {{"n": node_id}})
        db.flush()
        db.insert_with_id(13, [1] * {DIM}, None)
        os._exit(0)
    """)
    if torn:
        os.remove(path + ".flush_ok")
    return NODES + [13]


def closed(path, torn):
    db = DazevizER(path, dim=DIM)
    for node_id, row in ROWS.items():
        db.insert_with_id(node_id, row, None)
    db.close()
    return NODES


# Where a main file exists its header wins over `dim`, as before.
@pytest.mark.parametrize("make, torn", [(closed, False), (flushed_then_crashed, False), (flushed_then_crashed, True)],
                         ids=["clean", "main file with a log", "torn pair"])
@pytest.mark.parametrize("options", WRONG_DIMS, ids=WRONG_DIM_IDS)
def test_a_main_files_header_wins_over_the_dimension_given(tmp_path, make, torn, options):
    path = str(tmp_path / "db.dvz")
    nodes = make(path, torn)
    db = DazevizER(path, **options)
    assert (db.dim(), sorted(db.all_node_ids())) == (DIM, nodes)
    db.close()
    db = DazevizER(path, dim=DIM)
    assert sorted(db.all_node_ids()) == nodes
    assert all(db.get(i).vector == ROWS[i] for i in NODES)
    db.close()


def test_text_lost_in_a_kill_mid_import_comes_back_by_the_readme_recipe(tmp_path):
    path = str(tmp_path / "import.db")
    checkpoint = tmp_path / "flushed-through"
    # An import that flushes every 100 rows and notes, after each flush, the last row it saved; it is
    # killed after 550 rows, so rows 501-550 are in the log with their text indexed only in memory.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import time
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dim=2)
        for row in range(1, 1_001):
            db.insert_with_id(row, [1.0, float(row)], {{"row": row}})
            db.index_text(row, f"shipment word{{row}}")
            if row % 100 == 0:
                db.flush()
                open({str(checkpoint)!r}, "w").write(str(row))
            if row == 550:
                print("ready", flush=True)
                time.sleep(120)
    """)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
    finally:
        child.kill()
        child.wait(60)

    def found(db, row):
        hits = db.search_hybrid([0.0, 0.0], f"word{row}", top_k=1, hybrid_alpha=0.0, expand_depth=0)
        return [hit.id for hit in hits] == [row]

    flushed_through = int(checkpoint.read_text())
    db = DazevizER(path, dim=2, load_text_index=True)
    assert flushed_through == 500 and len(db) == 550
    assert all(found(db, row) for row in (1, 250, 500))
    assert not any(found(db, row) for row in (501, 525, 550))
    # The recipe: the text of every row past the note that the database holds, indexed again; the rows
    # it does not hold, imported again with their text.
    for row in range(flushed_through + 1, 1_001):
        if row not in db:
            db.insert_with_id(row, [1.0, float(row)], {"row": row})
        db.index_text(row, f"shipment word{row}")
    db.build_text_index()
    db.flush()
    db.close()
    db = DazevizER(path, dim=2, load_text_index=True)
    assert [row for row in range(1, 1_001) if not found(db, row)] == []
    db.close()
