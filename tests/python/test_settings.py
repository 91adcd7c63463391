import pathlib

import pytest

from dazevizer import DazevizER

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data" / "main.db")


@pytest.fixture
def db(path):
    handle = DazevizER(path, dim=4)
    yield handle
    del handle


@pytest.fixture
def read_only(path):
    DazevizER(path, dim=4).close()
    return DazevizER(path, access_mode="read_only")


def test_reserve_nodes_checks_and_capacity_refusal(db):
    with pytest.raises(ValueError) as raised:
        db.reserve_nodes(0)
    assert str(raised.value) == "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0"
    with pytest.raises(OverflowError):
        db.reserve_nodes(-1)
    assert db.reserve_nodes(100) is None
    db.set_memory_limit(1)
    with pytest.raises(MemoryError) as raised:
        db.reserve_nodes(10_000_000)
    assert str(raised.value).startswith("容量预留被拒绝 (Capacity reservation rejected): 请求新增 10000000 个节点")
    db.set_memory_limit()
    assert db.reserve_nodes(1000) is None


def test_read_only_refusals_of_the_settings(read_only):
    # reserve_nodes raises ValueError for everything but capacity refusals.
    with pytest.raises(ValueError) as raised:
        read_only.reserve_nodes(10)
    assert str(raised.value) == READ_ONLY + "reserve_nodes"
    # The mode text is checked before the access mode.
    with pytest.raises(ValueError, match="'FULL'"):
        read_only.set_sync_mode("FULL")
    for call, operation in [
        (lambda: read_only.set_sync_mode("full"), "set_sync_mode"),
        (lambda: read_only.set_auto_build_tarvik(True), "set_auto_build_tarvik"),
        (lambda: read_only.set_auto_build_tarvik(False), "set_auto_build_tarvik"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == READ_ONLY + operation
    assert read_only.set_memory_limit(64) is None


def test_setting_arguments_are_checked(db):
    with pytest.raises(OverflowError) as raised:
        db.set_memory_limit(2**44)
    assert str(raised.value) == "内存上限换算字节时溢出"
    assert db.set_memory_limit(2**44 - 1) is None
    with pytest.raises(OverflowError):
        db.set_memory_limit(-1)
    with pytest.raises(TypeError, match="enabled"):
        db.set_auto_build_tarvik(1)
    with pytest.raises(TypeError, match="mode"):
        db.set_sync_mode(None)
    assert db.set_sync_mode("off") is None
    assert db.set_sync_mode(mode="full") is None
    assert db.set_auto_build_tarvik(enabled=False) is None


def test_settings_keep_working_after_close(db):
    db.close()
    assert isinstance(db.estimated_memory(), int)
    assert db.reserve_nodes(10) is None
    assert db.set_memory_limit(8) is None


class CallsBack:
    """An integer whose conversion calls back into the database it is given to."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 1


def test_use_flag_refuses_overlapping_uses(db):
    # An exclusive method converts its argument while it holds the object: a shared call inside fails.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        db.reserve_nodes(CallsBack(db.node_count))
    # A shared method likewise: an exclusive call inside fails, and nothing is flushed.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.get(CallsBack(db.flush))
    # Shared uses overlap.
    assert db.get(CallsBack(db.node_count)) is None
    # Every use was given back.
    db.flush()
    assert db.node_count() == 0


def test_a_limit_below_the_current_use_is_accepted_and_the_next_insert_flushes(db, path):
    for i in range(12):
        db.insert([1.0, 0.0, 0.0, float(i)], {"pad": "x" * 100_000})
    wal = pathlib.Path(path + ".wal")
    logged = wal.stat().st_size
    assert logged > 1_000_000 and db.estimated_memory() > 1_048_576
    assert not pathlib.Path(path).exists()
    assert db.set_memory_limit(1) is None
    db.insert([0.0, 1.0, 0.0, 0.0], None)
    assert pathlib.Path(path).exists()
    assert wal.stat().st_size < logged
    assert len(db) == 13


RESERVE_UNDER_A_CAP = r"""
import resource, sys
from dazevizer import DazevizER
# Room for the vector rows of 2**31 one-dimension f16 nodes, not for their hash maps.
resource.setrlimit(resource.RLIMIT_AS, (12 << 30, 12 << 30))
db = DazevizER(sys.argv[1], dim=1, dtype="f16")
try:
    db.reserve_nodes(2**31)
except MemoryError as refused:
    print("refused:", refused)
db.insert([1.0], {"after": "refusal"})
print(db.node_count(), db.get_payload(1))
"""


def test_a_refused_map_reservation_leaves_the_table_usable(tmp_path):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", RESERVE_UNDER_A_CAP, str(tmp_path / "capped.db")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "refused: 容量预留失败 (Capacity allocation failed): Payload 映射预留失败" in done.stdout
    assert done.stdout.splitlines()[-1] == "1 {'after': 'refusal'}"
