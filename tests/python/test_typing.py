import os
import pathlib
import subprocess
import sys

import dazevizer

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent.parent
# The module under test with the stub beside it.
PACKAGE_ROOT = pathlib.Path(dazevizer.__file__).parent.parent


def run_mypy(*arguments, cwd=None):
    env = dict(os.environ, MYPYPATH=str(PACKAGE_ROOT), PYTHONPATH=str(PACKAGE_ROOT))
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=300)


def test_typed_usage_passes_mypy_strict():
    result = run_mypy("mypy", "--strict", "--no-incremental", str(HERE / "typed_usage.py"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_quickstart_passes_mypy_strict():
    result = run_mypy("mypy", "--strict", "--no-incremental", str(ROOT / "examples" / "quickstart.py"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_tour_passes_mypy_strict(tmp_path):
    tour = tmp_path / "tour.py"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "readme_tour"), str(tour)], check=True, timeout=60)
    result = run_mypy("mypy", "--strict", "--no-incremental", str(tour), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_description_example_passes_mypy_strict(tmp_path):
    example = tmp_path / "example.py"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "description_example"), str(example)], check=True,
                   timeout=60)
    result = run_mypy("mypy", "--strict", "--no-incremental", str(example), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_agrees_with_the_module_at_run_time(tmp_path):
    # stubtest imports the built module and compares every signature and name with the stub's.
    result = run_mypy("mypy.stubtest", "dazevizer", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
