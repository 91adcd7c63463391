"""Fixtures the Python tests share: a database path and databases closed when the test ends."""
import pytest

from dazevizer import DazevizER


def close_quietly(handle):
    # A test may have closed the handle itself, or left it unable to flush on purpose.
    try:
        handle.close()
    except RuntimeError:
        pass


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.dvz")


@pytest.fixture
def db(path):
    handle = DazevizER(path, dim=2)
    yield handle
    close_quietly(handle)


@pytest.fixture
def open_db(tmp_path):
    """A factory of databases at fresh paths: open_db(dtype="f32", dim=4, **options)."""
    opened = []

    def make(dtype="f32", dim=4, **options):
        handle = DazevizER(str(tmp_path / f"db{len(opened)}.dvz"), dim=dim, dtype=dtype, **options)
        opened.append(handle)
        return handle

    yield make
    for handle in opened:
        close_quietly(handle)
