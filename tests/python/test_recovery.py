import os
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from dazevizer import DazevizER


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DAZEVIZER_LOG", None)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


def test_a_writer_that_dies_without_closing_is_recovered_by_the_next_writer(tmp_path):
    path = str(tmp_path / "main.db")
    # The child flushes once (so a main file exists), then logs two more inserts under "full" and
    # ends without closing, dropping or flushing.
    run_child(f"""
        import os
        from dazevizer import DazevizER
        db = DazevizER({path!r}, dim=3, sync_mode="full")
        db.insert_with_id(1, [1.0, 0.0, 0.0], {{"n": 1}})
        db.flush()
        db.insert_with_id(2, [0.0, 1.0, 0.0], {{"n": 2}})
        db.insert_with_id(3, [0.0, 0.0, 1.0], {{"n": 3}})
        os._exit(0)
    """)
    with pytest.raises(dazevizer.RecoveryRequiredError) as raised:
        DazevizER(path, access_mode="read_only")
    assert isinstance(raised.value, RuntimeError)
    try:
        DazevizER(path, access_mode="read_only")
    except RuntimeError as error:
        assert type(error) is dazevizer.RecoveryRequiredError
    else:
        pytest.fail("the read-only open should need recovery")

    # Replays that end without a flush leave the log as it was; only init_logger makes them visible.
    reopen = f"""
        import os, dazevizer
        {{}}
        db = dazevizer.DazevizER({path!r}, dim=3)
        assert len(db) == 3
        os._exit(0)
    """
    assert run_child(reopen.format("")).stdout == ""
    logged = run_child(reopen.format("dazevizer.init_logger()")).stdout
    assert "Recovering 2 entries from WAL" in logged and "dazevizer::database" in logged

    db = DazevizER(path, dim=3)
    assert sorted(db.all_node_ids()) == [1, 2, 3]
    assert db.get_payload(3) == {"n": 3}
    db.close()
    reader = DazevizER(path, access_mode="read_only")
    assert len(reader) == 3
    reader.close()
