import os
import subprocess
import sys
import textwrap

import pytest

import dazevizer

EXCEPTIONS = ["ReadOnlyError", "RecoveryRequiredError", "ImmutableArtifactError", "GenerationBusyError"]


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes_are_direct_runtime_error_subclasses(name):
    cls = getattr(dazevizer, name)
    assert cls.__mro__ == (cls, RuntimeError, Exception, BaseException, object)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "dazevizer"
    assert cls.__doc__ is None
    with pytest.raises(RuntimeError):
        raise cls("message")


CLASSES = ["DazevizER", "SearchHit", "GroupedSearchResult", "ReachabilityStep", "ReachabilityResult", "Edge",
           "IncomingEdge", "NodeView", "QueryRow", "HookContext", "Transaction"]


def test_all_lists_the_sixteen_registered_names_in_order():
    assert dazevizer.__all__ == EXCEPTIONS + CLASSES + ["init_logger"]
    public = [n for n in vars(dazevizer) if not n.startswith("__")]
    assert public == dazevizer.__all__
    assert dazevizer.__doc__ is None


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_heap_types_reported_under_builtins(name):
    cls = getattr(dazevizer, name)
    assert cls.__module__ == "builtins"
    assert cls.__flags__ & (1 << 9)  # heap type


def test_transaction_is_documented_and_not_constructible():
    doc = dazevizer.Transaction.__doc__.splitlines()
    assert doc[0] == "Python 侧的轻量级事务对象" and doc[1] == "" and doc[-1] == "支持上下文管理器 (with 语句)。"
    with pytest.raises(TypeError, match="^No constructor defined for Transaction$"):
        dazevizer.Transaction()


def test_reimport_returns_the_same_module_object():
    first = dazevizer
    del sys.modules["dazevizer"]
    import dazevizer as again

    assert again is first
    assert sys.modules["dazevizer"] is first


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60)


def test_second_interpreter_is_refused():
    result = run_python("""
        import dazevizer, _testcapi
        rc = _testcapi.run_in_subinterp("import dazevizer")
        print("rc", rc)
    """)
    assert result.returncode == 0, result.stderr
    assert "rc -1" in result.stdout
    assert "ImportError" in result.stderr
    assert "sub-interpreters" in result.stderr


def test_init_logger_twice_is_harmless_and_takes_no_arguments():
    assert dazevizer.init_logger() is None
    assert dazevizer.init_logger() is None
    with pytest.raises(TypeError):
        dazevizer.init_logger(1)
    assert dazevizer.init_logger.__text_signature__ == "()"


def test_init_logger_installs_once_and_a_later_call_reads_nothing():
    # Each call meets a different bad directive; only the first call's notice may appear.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), DAZEVIZER_LOG="first=loud")
    result = run_python("""
        import os, dazevizer
        dazevizer.init_logger()
        os.environ["DAZEVIZER_LOG"] = "second=loud"
        dazevizer.init_logger()
        dazevizer.init_logger()
    """, env=env)
    assert result.returncode == 0, result.stderr
    notices = result.stderr.splitlines()
    assert len(notices) == 1 and "first=loud" in notices[0], result.stderr
