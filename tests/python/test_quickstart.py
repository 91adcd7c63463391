"""The quickstart a new user runs first (`make demo`) runs clean and prints what it promises."""
import os
import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).parent.parent.parent / "examples" / "quickstart.py"


def test_quickstart_prints_each_step(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DAZEVIZER_LOG", None)
    result = subprocess.run([sys.executable, "-W", "error", str(QUICKSTART)], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    out = result.stdout
    for line in [
        "inserted 5 notes: ids [1, 2, 3, 4, 5]",
        "vector search:\n  1  ",
        "recipes since 2022:\n  2  ",
        "hybrid search for 'tea':\n",
        "within two links of espresso: [2, 5]",
        "reachable from tea: [3, 4] via ['history_of']",
        "IQL: Espresso at home goes with Coffee cake",
        "IQL CREATE made node [6]",
        "after the transaction: {'kind': 'guide', 'title': 'Green tea basics', 'year': 2024}",
        "published generation 'quickstart-1': 6 nodes, ",
        "second process sees 6 notes: Coffee cake, Espresso at home, Green tea basics, Matcha latte, "
        "Sourdough starter, The old tea route",
        "reopened: DazevizER(dtype=f32, nodes=6, dim=4)",
    ]:
        assert line in out, f"missing {line!r} in:\n{out}"
    assert list(tmp_path.iterdir()) == []
