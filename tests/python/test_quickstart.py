"""The quickstart a new user runs first (`make demo`) and the README's tour run clean and print what they promise."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).parent.parent.parent
QUICKSTART = ROOT / "examples" / "quickstart.py"
README_TOUR = ROOT / "scripts" / "readme_tour"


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


def test_the_readme_tour_runs_clean_and_prints_what_its_comments_say(tmp_path):
    # The tour pasted into one script, as scripts/new_user_test runs it from the wheel; here on this build.
    tour = tmp_path / "tour.py"
    subprocess.run([sys.executable, str(README_TOUR), str(tour)], check=True, timeout=60)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    env.pop("DAZEVIZER_LOG", None)
    result = subprocess.run([sys.executable, "-W", "error", str(tour)], capture_output=True, text=True, env=env,
                            cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    espresso, cake, tea = 1, 2, 3
    printed = [line for line in result.stdout.splitlines() if "dazevizer::" not in line]
    assert printed == [
        "{'kind': 'guide', 'level': 1, 'reads': 1, 'title': 'Green tea basics', 'year': 2022}",
        "1 0.983 Espresso at home",
        "2 0.82 Coffee cake",
        f"[{espresso}]",                        # the list field's $all filter
        f"[{tea}]",                             # words alone
        f"[{cake}]",                            # neighbours
        f"[[{espresso}, {cake}]]",
        "Espresso at home -> Coffee cake",
        "{'affected': 1, 'created_ids': [4]}",
        "3",
        "5 5",
        f"[{tea}]",                             # words alone in the reader that loaded the text index
        f"[{espresso}]",                        # the hook's confident hits
    ]
    assert "手动压实开始 (Manual compaction started)" in result.stdout
