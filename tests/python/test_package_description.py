"""The package page's first example runs as printed and finds what it says."""
import contextlib
import io
import re
from pathlib import Path

DESCRIPTION = Path(__file__).resolve().parents[2] / "python" / "DESCRIPTION.md"


def test_the_package_description_example_runs(tmp_path, monkeypatch):
    text = DESCRIPTION.read_text(encoding="utf-8")
    # The page opens with how to install and use the module.
    install_and_use = text.split("\n## ")[1]
    assert install_and_use.startswith("Install and use") and "pip install" in install_and_use
    example = re.search(r"```python\n(.*?)```", install_and_use, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(example, str(DESCRIPTION), "exec"), {})
    assert printed.getvalue() == "[(1, 'Espresso at home'), (2, 'Coffee cake')]\n"
