import os
import pathlib
import subprocess
import sys

import dazevizer

HERE = pathlib.Path(__file__).parent


def test_typed_usage_passes_mypy_strict():
    package_root = pathlib.Path(dazevizer.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package_root))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(HERE / "typed_usage.py")],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_quickstart_passes_mypy_strict():
    package_root = pathlib.Path(dazevizer.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package_root))
    quickstart = HERE.parent.parent / "examples" / "quickstart.py"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(quickstart)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
