"""Search hooks from Python: installing them (set_hook, clear_hook, load_ffi_hook), what a Python hook
sees and what its answers do to a search, C hook libraries, and the collector with a hook that holds
its own database."""
import gc
import inspect
import os
import pathlib
import weakref

import pytest

import dazevizer
from dazevizer import DazevizER

LOAD_FAILED = "加载 FFI Hook 失败: Hook 加载失败 (Hook load error): 无法加载外置 Hook 动态库 (Failed to load FFI Hook library) "
HOOK_DEPTH = "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"


def ffi_hook(name):
    """A C hook library built with the module (tests/python/ffi_hook), beside the package by default."""
    folder = os.environ.get("DAZEVIZER_TEST_HOOK_DIR") or pathlib.Path(dazevizer.__file__).parent.parent / "ffi_hook"
    path = pathlib.Path(folder) / f"lib{name}.so"
    assert path.exists(), f"{path} is missing: build the test hook libraries (make build)"
    return str(path)


class Hook:
    """An empty hook object the tests can hold weak references to."""


def released(ref):
    gc.collect()
    return ref() is None


# --- Installation -------------------------------------------------------------------------------


def test_installation_works_in_every_access_mode_and_after_close(tmp_path):
    read_only_path = str(tmp_path / "read_only.dvz")
    DazevizER(read_only_path, dim=2).close()
    read_only = DazevizER(read_only_path, dim=2, access_mode="read_only")
    closed = DazevizER(str(tmp_path / "closed.dvz"), dim=2)
    closed.close()
    for db in (read_only, closed):
        assert db.set_hook(Hook()) is None
        assert db.load_ffi_hook(ffi_hook("test_hook")) is None
        assert db.clear_hook() is None
    read_only.close()


def test_the_installed_object_lives_exactly_as_long_as_it_is_installed(db):
    first = Hook()
    first_ref = weakref.ref(first)
    db.set_hook(first)
    del first
    assert not released(first_ref)

    second = Hook()
    second_ref = weakref.ref(second)
    db.set_hook(second)
    del second
    assert released(first_ref)
    with pytest.raises(RuntimeError):
        db.load_ffi_hook("/nonexistent/libhook.so")
    assert not released(second_ref), "a failed load keeps the installed hook"

    db.load_ffi_hook(ffi_hook("test_hook"))
    assert released(second_ref)

    third = Hook()
    third_ref = weakref.ref(third)
    db.set_hook(third)
    del third
    db.clear_hook()
    assert released(third_ref)


def test_any_object_is_accepted_as_a_hook(db):
    for hook in (None, 5, "text", Hook, object(), [1, 2]):
        assert db.set_hook(hook) is None


@pytest.mark.parametrize(
    "lib_path, reason",
    [
        ("/nonexistent/libhook.so", "/nonexistent/libhook.so: cannot open shared object file: No such file or directory"),
        ("lib\0x.so", "could not create a C string from bytes"),
        ("lib\0x.so\0", "could not create a C string from bytes with trailing null"),
    ],
    ids=["missing file", "embedded NUL", "embedded and trailing NUL"],
)
def test_load_failures_give_the_full_text(db, lib_path, reason):
    with pytest.raises(RuntimeError) as raised:
        db.load_ffi_hook(lib_path)
    assert str(raised.value) == f"{LOAD_FAILED}'{lib_path}': {reason}"
    assert type(raised.value) is RuntimeError


def test_a_library_with_an_unresolvable_symbol_is_refused_at_load(db):
    # Bound lazily it would load, and end the process at the first re-rank of a search.
    path = ffi_hook("test_hook_unresolved")
    with pytest.raises(RuntimeError) as raised:
        db.load_ffi_hook(path)
    assert str(raised.value).startswith(f"{LOAD_FAILED}'{path}': ")
    assert "undefined symbol: dazevizer_function_nobody_defines" in str(raised.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.load_ffi_hook(5), "argument 'lib_path': 'int' object cannot be converted to 'PyString'"),
        (lambda db: db.load_ffi_hook(b"/lib.so"), "argument 'lib_path': 'bytes' object cannot be converted to 'PyString'"),
        (lambda db: db.load_ffi_hook(), "load_ffi_hook() missing required argument 'lib_path' (pos 1)"),
        (lambda db: db.set_hook(), "set_hook() missing required argument 'hook' (pos 1)"),
        (lambda db: db.set_hook(Hook(), Hook()), "set_hook() takes at most 1 positional arguments (2 given)"),
    ],
)
def test_argument_errors(db, call, message):
    with pytest.raises(TypeError) as raised:
        call(db)
    assert str(raised.value) == message


def test_signatures_and_doc_summaries():
    cases = {
        "set_hook": (["self", "hook"], "注册一个 Python 原生 Hook 对象"),
        "clear_hook": (["self"], "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook"),
        "load_ffi_hook": (["self", "lib_path"], "加载 C/C++ 动态库作为检索管线 Hook"),
    }
    for name, (parameters, summary) in cases.items():
        method = getattr(DazevizER, name)
        assert list(inspect.signature(method).parameters) == parameters
        assert method.__doc__.splitlines()[0] == summary
    set_hook_doc = DazevizER.set_hook.__doc__
    for line in (
        "on_pre_search(self, query_vector, ctx) -> Optional[list[float]]",
        "on_post_recall(self, hits, ctx) -> Optional[list[dict]]",
        "on_rerank(self, hits, ctx) -> Optional[list[dict]]",
        "on_post_search(self, hits, ctx) -> Optional[list[dict]]",
        "db.set_hook(MyHook())",
    ):
        assert line in set_hook_doc
    for symbol in ("ilvaren_recall", "ilvaren_rerank", "./libmy_plugin.so"):
        assert symbol in DazevizER.load_ffi_hook.__doc__


# --- The collector ------------------------------------------------------------------------------


class HoldsItsDatabase:
    def __init__(self, db):
        self.db = db

    def on_post_search(self, hits, ctx):
        return hits


def test_a_hook_holding_its_own_database_is_collected_and_the_path_reopens(path):
    db = DazevizER(path, dim=2)
    db.insert([1.0, 0.0], {"kept": True})
    hook = HoldsItsDatabase(db)
    hook_ref = weakref.ref(hook)
    db.set_hook(hook)
    del db, hook
    assert released(hook_ref), "the cycle database -> engine -> hook -> database was not collected"
    reopened = DazevizER(path, dim=2)  # the lock file went with the collected object
    assert reopened.get(1).payload == {"kept": True}
    reopened.close()


def test_a_cycle_through_a_replaced_hook_is_collected_too(path):
    db = DazevizER(path, dim=2)
    first = HoldsItsDatabase(db)
    first_ref = weakref.ref(first)
    db.set_hook(first)
    del first
    db.set_hook(HoldsItsDatabase(db))
    assert released(first_ref), "a replaced hook is dropped at once"
    del db
    gc.collect()
    DazevizER(path, dim=2).close()
