import pytest

from dazevizer import DazevizER


@pytest.fixture
def db(tmp_path):
    handle = DazevizER(str(tmp_path / "main.db"), dim=4)
    yield handle
    del handle


def test_unknown_nodes_read_as_nothing(db):
    for id in (0, 1, 2**64 - 1):
        assert db.get(id) is None
        assert db.get_payload(id) is None
        assert db.get_edges(id) == []
        assert db.get_incoming_edges(id) == []
        assert db.get_incoming_edges(id, label="") == []
    assert db.all_node_ids() == []


@pytest.mark.parametrize(
    "call, error, named",
    [
        (lambda db: db.get(-1), OverflowError, None),
        (lambda db: db.get(2**64), OverflowError, None),
        (lambda db: db.get(1.0), TypeError, "id"),
        (lambda db: db.get_payload("1"), TypeError, "id"),
        (lambda db: db.get_edges(None), TypeError, "id"),
        (lambda db: db.get_incoming_edges(1, label=5), TypeError, "label"),
        (lambda db: db.get_incoming_edges(1, b"a"), TypeError, "label"),
        (lambda db: db.get(), TypeError, "id"),
        (lambda db: db.get(1, 2), TypeError, None),
        (lambda db: db.get(ident=1), TypeError, "ident"),
    ],
)
def test_argument_errors(db, call, error, named):
    with pytest.raises(error) as raised:
        call(db)
    if named:
        assert named in str(raised.value)


class CallsBack:
    """An integer whose conversion calls back into the database it is given to."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 1


def test_reads_convert_their_id_while_holding_the_object_shared(db):
    # An exclusive call from inside the conversion is refused, and nothing is flushed.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.get(CallsBack(db.flush))
    # Shared uses overlap.
    assert db.get_payload(CallsBack(db.node_count)) is None
    # Every use was given back.
    db.flush()
    assert db.get_edges(CallsBack(lambda: None)) == []
