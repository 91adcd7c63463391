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


@pytest.fixture
def graph(db):
    for id in (3, 7, 9):
        db.insert_with_id(id, [float(id), 1.0, 0.0, 0.0], {"b": id, "a": [True, 1, 1.0]})
    db.link(7, 9, "b", 0.1)
    db.link(3, 9, "z", 1e-7)
    db.link(7, 9, "a", -1 / 3)
    db.link(7, 9, "b", 123.456)  # the same edge again: only its weight changes
    return db


def edges_of(edges):
    return [(e.target_id, e.label, e.weight) for e in edges]


def test_get_copies_the_whole_node(graph):
    node = graph.get(7)
    assert node.id == 7 and node.vector == [7.0, 1.0, 0.0, 0.0]
    assert node.payload == {"a": [True, 1, 1.0], "b": 7}
    assert list(node.payload) == ["a", "b"]
    assert edges_of(node.edges) == [(9, "b", 123.456001), (9, "a", -0.333333)]
    assert node.num_edges == len(node.edges) == 2
    assert graph.get_payload(7) == node.payload
    assert edges_of(graph.get_edges(7)) == edges_of(node.edges)
    assert graph.get(9).num_edges == 0 and graph.get_edges(9) == []


def test_incoming_edges_come_sorted_by_source_then_label_and_filter_by_label(graph):
    def incoming(**label):
        return [(e.source_id, e.target_id, e.label, e.weight) for e in graph.get_incoming_edges(9, **label)]

    assert incoming() == [(3, 9, "z", 0.0), (7, 9, "a", -0.333333), (7, 9, "b", 123.456001)]
    assert incoming(label="a") == [(7, 9, "a", -0.333333)]
    assert incoming(label="") == []
    assert incoming(label=None) == incoming()


def test_deleted_and_null_payload_nodes(graph):
    graph.insert_with_id(11, [1.0, 0.0, 0.0, 0.0], None)
    assert graph.get_payload(11) is None and 11 in graph
    graph.delete(7)
    assert graph.get(7) is None and graph.get_payload(7) is None and 7 not in graph
    assert graph.get_edges(7) == []
    assert [e.source_id for e in graph.get_incoming_edges(9)] == [3]
    assert sorted(graph.all_node_ids()) == [3, 9, 11] and len(graph.all_node_ids()) == len(graph)


@pytest.mark.parametrize("dtype, stored, read", [("f16", 0.1, 0.0999755859375), ("u64", 5, 5)])
def test_vectors_read_back_in_their_element_type(tmp_path, dtype, stored, read):
    db = DazevizER(str(tmp_path / "typed.db"), dim=2, dtype=dtype)
    db.insert_with_id(1, [stored, stored], None)
    vector = db.get(1).vector
    assert vector == [read, read] and type(vector[0]) is type(read)
    assert repr(db) == f"DazevizER(dtype={dtype}, nodes=1, dim=2)"


def test_reads_answer_from_memory_after_close(graph):
    graph.close()
    assert graph.get(3).payload["b"] == 3
    assert graph.get_payload(9) == {"a": [True, 1, 1.0], "b": 9}
    assert len(graph.get_edges(7)) == 2 and len(graph.get_incoming_edges(9)) == 3
    assert sorted(graph.all_node_ids()) == [3, 7, 9]
