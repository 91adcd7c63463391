import gc
import inspect
import os
import pathlib
import shutil

import numpy
import pytest

import dazevizer
from dazevizer import DazevizER

CLOSED = "数据库已关闭 (Database closed)"
READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data" / "main.db")


def created(path, dim=4, **options):
    db = DazevizER(path, dim=dim, **options)
    db.close()
    return path


SYNC_NORMAL = "不支持的同步模式 (Unsupported sync_mode): 'NORMAL'。请使用 'full', 'normal' 或 'off'"
SYNC_BAD = "不支持的同步模式 (Unsupported sync_mode): 'bad'。请使用 'full', 'normal' 或 'off'"
DTYPE = "Unsupported dtype. Use 'f32', 'f16', or 'u64'"


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"dim": 0}, ValueError, "Vector dimension must be at least 1"),
        ({"dtype": "F32"}, ValueError, DTYPE),
        ({"dtype": "float32"}, ValueError, DTYPE),
        ({"dtype": "f32 "}, ValueError, DTYPE),
        ({"sync_mode": "NORMAL"}, ValueError, SYNC_NORMAL),
        # The checks run in a fixed order: the sync mode before the element type.
        ({"sync_mode": "bad", "dtype": "bad"}, ValueError, SYNC_BAD),
        ({"memory_limit_mb": 2**44}, OverflowError, "memory_limit_mb 换算字节时溢出"),
        ({"access_mode": "readonly"}, ValueError, "access_mode 必须是 read_write / read_only / immutable"),
        ({"missing_index_policy": "build"}, ValueError, "missing_index_policy 必须是 fallback / build_in_memory / error"),
        ({"access_mode": "readonly", "dtype": "bad"}, ValueError, "access_mode 必须是 read_write / read_only / immutable"),
    ],
)
def test_refused_options_raise_their_text_and_touch_no_file(path, options, error, text):
    with pytest.raises(error) as raised:
        DazevizER(path, **options)
    assert type(raised.value) is error
    assert str(raised.value) == text
    assert not pathlib.Path(path).parent.exists()


@pytest.mark.parametrize(
    "options, error, named",
    [
        ({"dim": 1.5}, TypeError, "dim"),
        ({"dim": "4"}, TypeError, "dim"),
        ({"dim": -1}, OverflowError, None),
        ({"memory_limit_mb": -1}, OverflowError, None),
        ({"expected_nodes": -5}, OverflowError, None),
        ({"expected_nodes": 1.0}, TypeError, "expected_nodes"),
        ({"load_text_index": 1}, TypeError, "load_text_index"),
        ({"auto_build_tarvik": None}, TypeError, "auto_build_tarvik"),
        ({"sync_mode": None}, TypeError, "sync_mode"),
    ],
)
def test_argument_conversion_errors(path, options, error, named):
    with pytest.raises(error) as raised:
        DazevizER(path, **options)
    if named:
        assert named in str(raised.value)
    assert not pathlib.Path(path).parent.exists()


@pytest.mark.parametrize(
    "name, text",
    [
        ("", "数据库路径不能为空 (Database path must not be empty)"),
        ("fresh\0.db", "数据库路径不能包含 NUL 字节 (Database path must not contain a NUL byte)"),
        ("\0", "数据库路径不能包含 NUL 字节 (Database path must not contain a NUL byte)"),
    ],
    ids=["empty", "NUL inside", "NUL alone"],
)
def test_a_path_that_names_no_file_is_refused_before_any_file_is_made(tmp_path, monkeypatch, name, text):
    # Cut at the NUL, "fresh\0.db" would open "fresh"; an empty path would put ".lock", ".wal" and the
    # data files in the working directory.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        DazevizER(name, dim=4)
    assert str(raised.value) == text
    assert list(tmp_path.iterdir()) == []


def test_path_must_be_a_str(tmp_path):
    with pytest.raises(TypeError, match="path"):
        DazevizER(tmp_path / "main.db")  # type: ignore[arg-type]


def test_argument_binding_errors(path):
    with pytest.raises(TypeError):
        DazevizER()  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        DazevizER(path, 4, "f32", "normal", False, True, None, 0, "read_write", "fallback", "extra")
    with pytest.raises(TypeError):
        DazevizER(path, dimension=4)
    with pytest.raises(TypeError):
        DazevizER(path, 4, dim=4)


def test_engine_errors_of_the_open(path):
    # Invalid input from the engine: ValueError with the bare text.
    with pytest.raises(ValueError, match="65537") as raised:
        DazevizER(path, dim=65537)
    assert "65536" in str(raised.value)
    assert not str(raised.value).startswith("无效输入")
    # A held lock: RuntimeError with the display text, not one of the module's classes.
    db = DazevizER(path, dim=4)
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4)
    assert type(raised.value) is RuntimeError
    db.close()


def test_memory_limit_just_below_the_ceiling_and_expected_nodes_are_accepted(path):
    db = DazevizER(path, dim=4, memory_limit_mb=2**44 - 1, expected_nodes=100)
    assert db.node_count() == 0
    db.close()


def test_a_stored_dimension_wins_over_the_argument(path):
    created(path, dim=4)
    db = DazevizER(path, dim=8)
    assert db.dim() == 4
    db.close()


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_dtype_attribute_and_repr(path, dtype):
    db = DazevizER(path, dim=3, dtype=dtype)
    assert db.dtype == dtype
    assert repr(db) == f"DazevizER(dtype={dtype}, nodes=0, dim=3)"
    with pytest.raises(AttributeError):
        db.dtype = "f32"  # type: ignore[misc]
    db.close()


def test_default_repr(path):
    db = DazevizER(path)
    assert repr(db) == "DazevizER(dtype=f32, nodes=0, dim=1536)"
    db.close()


def test_membership_converts_the_id_first(path):
    db = DazevizER(path, dim=4)
    assert (0 in db) is False
    assert (2**64 - 1 in db) is False
    with pytest.raises(OverflowError):
        -1 in db
    with pytest.raises(OverflowError):
        2**64 in db
    with pytest.raises(TypeError):
        "1" in db
    with pytest.raises(TypeError):
        1.0 in db
    db.close()


def test_after_close_only_what_does_not_enter_the_lifecycle_works(path):
    db = DazevizER(path, dim=4)
    assert db.close() is None
    assert len(db) == 0 and db.node_count() == 0 and db.dim() == 4
    assert repr(db) == "DazevizER(dtype=f32, nodes=0, dim=4)"
    assert (1 in db) is False
    assert db.all_node_ids() == []
    assert isinstance(db.estimated_memory(), int)
    for refused in (db.close, db.flush):
        with pytest.raises(RuntimeError) as raised:
            refused()
        assert str(raised.value) == CLOSED


def test_close_releases_the_lock_and_leaves_a_main_file(path):
    db = DazevizER(path, dim=4)
    db.close()
    assert pathlib.Path(path).exists()
    again = DazevizER(path, dim=4)
    again.close()


def test_read_only_refusals_are_runtime_errors_not_read_only_error(path):
    created(path)
    db = DazevizER(path, access_mode="read_only")
    with pytest.raises(RuntimeError) as raised:
        db.flush()
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == READ_ONLY + "flush"
    db.close()


def test_read_only_open_of_a_missing_file_is_a_value_error(path):
    with pytest.raises(ValueError):
        DazevizER(path, access_mode="read_only")


def test_read_only_open_without_its_lock_file_names_the_lock_file(path):
    created(path)
    os.remove(path + ".lock")
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, access_mode="read_only")
    assert str(raised.value) == (f"I/O 错误 (I/O error): 无法打开锁文件 (Cannot open the lock file): {path}.lock: "
                                 "No such file or directory (os error 2)")
    assert not os.path.exists(path + ".lock")


def tree_of(directory):
    """Every file and directory under `directory`, by relative name, with the bytes of each file."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), directory)] = "<dir>"
        for name in files:
            found[os.path.relpath(os.path.join(root, name), directory)] = pathlib.Path(root, name).read_bytes()
    return found


def data_files_only(path):
    # As copied elsewhere without the log and the lock file, which the next open creates.
    db = DazevizER(path, dim=4)
    db.insert([1.0, 2.0, 3.0, 4.0], {"n": 1})
    db.close()
    os.remove(path + ".wal")
    os.remove(path + ".lock")


DIRECTORY = "数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {path}"


@pytest.mark.parametrize(
    "prepare, options, error, text",
    [
        (os.mkdir, {}, ValueError, DIRECTORY),
        (os.mkdir, {"access_mode": "read_only"}, ValueError, DIRECTORY),
        (lambda path: pathlib.Path(path).write_bytes(b"not a database"), {}, RuntimeError, None),
        (data_files_only, {"dtype": "u64"}, ValueError, None),
        (lambda path: None, {"expected_nodes": 10**6, "memory_limit_mb": 1}, RuntimeError, None),
    ],
    ids=["directory", "directory, read-only", "damaged main file", "another dtype", "beyond the memory limit"],
)
def test_a_refused_open_leaves_no_file_it_created(tmp_path, prepare, options, error, text):
    path = str(tmp_path / "db.dvz")
    prepare(path)
    before = tree_of(tmp_path)
    with pytest.raises(error) as raised:
        DazevizER(path, dim=4, **options)
    assert type(raised.value) is error
    if text:
        assert str(raised.value) == text.format(path=path)
    assert tree_of(tmp_path) == before


@pytest.mark.parametrize("ending", ["/", "//", "/.", "/.."])
def test_a_path_ending_in_a_directory_component_is_refused_as_a_directory_and_makes_nothing(tmp_path, ending):
    source = DazevizER(str(tmp_path / "source.db"), dim=4)
    source.insert([1.0, 2.0, 3.0, 4.0], {"n": 1})
    before = tree_of(tmp_path)
    path = str(tmp_path / "new" / "t.db") + ending
    for options in ({}, {"access_mode": "read_only"}, {"access_mode": "immutable"}):
        with pytest.raises(ValueError) as raised:
            DazevizER(path, dim=4, **options)
        assert str(raised.value) == DIRECTORY.format(path=path)
    with pytest.raises(ValueError) as raised:
        source.migrate(path, 2)
    assert str(raised.value) == "无效输入 (Invalid input): " + DIRECTORY.format(path=path)
    assert tree_of(tmp_path) == before
    source.close()


def test_immutable_open_without_a_generation_raises_immutable_artifact_error(path):
    created(path)
    with pytest.raises(dazevizer.ImmutableArtifactError) as raised:
        DazevizER(path, access_mode="immutable")
    assert isinstance(raised.value, RuntimeError)


class Marker(Exception):
    pass


def test_with_block_flushes_keeps_the_database_open_and_lets_the_exception_through(path):
    db = DazevizER(path, dim=4)
    with db as entered:
        assert entered is db
    assert pathlib.Path(path).exists()
    with pytest.raises(Marker):
        with db:
            raise Marker()
    assert db.node_count() == 0
    db.flush()
    assert db.__exit__() is False
    db.close()


@pytest.mark.parametrize("access_mode", ["read_only", "closed"])
def test_with_block_on_a_handle_with_nothing_to_flush_does_nothing(path, access_mode):
    created(path)
    if access_mode == "closed":
        db = DazevizER(path, dim=4)
        db.close()
    else:
        db = DazevizER(path, access_mode=access_mode)
    with db:
        pass
    with pytest.raises(Marker):
        with db:
            raise Marker()


def test_a_failing_flush_at_the_end_of_a_with_block_is_raised(tmp_path):
    folder = tmp_path / "gone"
    db = DazevizER(str(folder / "main.db"), dim=4)
    shutil.rmtree(folder)
    # The exception leaving the block travels on as the flush error's context.
    with pytest.raises(RuntimeError) as raised:
        with db:
            raise KeyError("inside")
    assert isinstance(raised.value.__context__, KeyError)
    assert raised.value.__context__.args == ("inside",)
    with pytest.raises(RuntimeError) as raised:
        with db:
            pass
    assert raised.value.__context__ is None
    del db
    gc.collect()


def test_a_dropped_database_releases_its_lock_after_collection(path):
    db = DazevizER(path, dim=4)
    assert gc.is_tracked(db)
    del db
    gc.collect()
    again = DazevizER(path, dim=4)
    again.close()


def public_methods():
    names = [n for n, v in vars(DazevizER).items() if callable(v) and not n.startswith("_")]
    return sorted(names) + ["__enter__", "__exit__"]


@pytest.mark.parametrize("name", public_methods())
def test_every_method_has_a_text_signature_starting_with_self(name):
    method = getattr(DazevizER, name)
    parameters = list(inspect.signature(method).parameters)
    assert parameters[0] == "self"


def test_class_signature_and_doc():
    parameters = inspect.signature(DazevizER).parameters
    assert list(parameters) == [
        "path", "dim", "dtype", "sync_mode", "load_text_index", "auto_build_tarvik", "expected_nodes",
        "memory_limit_mb", "access_mode", "missing_index_policy", "skip_other_lengths",
    ]
    assert parameters["dim"].default == 1536 and parameters["expected_nodes"].default is None
    assert DazevizER.__doc__ == "Python 侧的 DazevizER 包装器"
    assert DazevizER.__module__ == "builtins"
    assert DazevizER.close.__doc__ == "显式关闭数据库（落盘后释放资源）"


def test_boolean_options_accept_numpy_booleans(path):
    db = DazevizER(path, dim=4, load_text_index=numpy.False_, auto_build_tarvik=numpy.True_)
    db.set_auto_build_tarvik(numpy.bool_(False))
    db.close()
