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


def test_all_lists_registered_names_in_order():
    assert dazevizer.__all__[:4] == EXCEPTIONS
    assert dazevizer.__all__[-1] == "init_logger"
    public = {n for n in dir(dazevizer) if not n.startswith("__")}
    assert public == set(dazevizer.__all__)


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
