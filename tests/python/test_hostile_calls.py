"""Seeded hostile calls on every public method (hostile_calls.py): a few seconds of cases, each in a child
under a memory cap and a time limit, must end without a crash, a hang or reaching the cap.
DAZEVIZER_FUZZ_SECONDS runs longer, DAZEVIZER_FUZZ_SEED plays other cases."""
import os
import pathlib
import subprocess
import sys

import pytest

import dazevizer

import hostile_calls

# A few seconds of cases, each under a time limit.
pytestmark = pytest.mark.serial

SCRIPT = pathlib.Path(__file__).with_name("hostile_calls.py")


def test_hostile_calls_never_crash_hang_or_exhaust_memory():
    seconds = float(os.environ.get("DAZEVIZER_FUZZ_SECONDS", "4"))
    seed = os.environ.get("DAZEVIZER_FUZZ_SEED", "36")
    hook_dir = os.environ.get("DAZEVIZER_TEST_HOOK_DIR") or str(pathlib.Path(dazevizer.__file__).parent.parent / "ffi_hook")
    run = subprocess.run([sys.executable, str(SCRIPT), "--seed", seed, "--seconds", str(seconds), "--hook-dir", hook_dir],
                         capture_output=True, text=True, timeout=seconds + 4 * hostile_calls.CASE_TIMEOUT_SECONDS + 60)
    faults = [line for line in run.stdout.splitlines() if line.startswith("FAULT")]
    replay = f"replay one with: {sys.executable} {SCRIPT} --seed {seed} --hook-dir {hook_dir} --case N"
    assert not faults, "\n".join(faults + [replay])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1].startswith("cases "), run.stdout
