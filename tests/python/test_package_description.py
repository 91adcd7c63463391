"""The package page's first example runs as printed and finds what it says."""
import contextlib
import io
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_package_description_example_runs(tmp_path, monkeypatch):
    example = tmp_path / "example.py"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "description_example"), str(example)], check=True,
                   timeout=60)
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(example.read_text(encoding="utf-8"), str(example), "exec"), {})
    assert printed.getvalue() == "[(1, 'Espresso at home'), (2, 'Coffee cake')]\n"
