import pytest

from dazevizer import DazevizER


@pytest.mark.parametrize("stored,read", [
    (0.1, 0.1),
    (-1 / 3, -0.333333),
    (123.456, 123.456001),
    (1e-7, 0.0),
    (1.5e-6, 2e-06),
])
def test_edge_weights_read_rounded_to_six_decimals(db, stored, read):
    db.insert_with_id(1, [1.0, 0.0], None)
    db.link(1, 1, weight=stored)
    (edge,) = db.get_edges(1)
    assert edge.weight == read
    assert db.get(1).edges[0].weight == read


def test_node_view_storage_kinds(db):
    db.insert_with_id(1, [1.0, 0.5], {"a": 1})
    db.insert_with_id(2, [0.0, 1.0], None)
    db.link(1, 2, "x", 0.5)
    db.link(1, 1, "y", 2.0)
    view = db.get(1)
    assert (view.id, view.num_edges) == (1, 2)
    assert view.vector is view.vector
    assert view.vector == [1.0, 0.5]
    assert view.edges is not view.edges
    assert [(e.target_id, e.label, e.weight) for e in view.edges] == [(2, "x", 0.5), (1, "y", 2.0)]
    assert view.num_edges == len(view.edges)
    view.payload["added"] = True
    assert view.payload == {"a": 1, "added": True}
    assert db.get_payload(1) == {"a": 1}
    assert db.get(2).num_edges == 0 and db.get(2).edges == []


@pytest.mark.parametrize("attribute", ["id", "vector", "payload", "edges", "num_edges"])
def test_result_attributes_are_read_only(db, attribute):
    db.insert_with_id(1, [1.0, 0.0], {"a": 1})
    view = db.get(1)
    before = getattr(view, attribute)
    with pytest.raises(AttributeError):
        setattr(view, attribute, 5)
    with pytest.raises(AttributeError):
        delattr(view, attribute)
    assert getattr(view, attribute) == before
    with pytest.raises(AttributeError):
        view.extra = 1


def test_results_outlive_their_database(tmp_path):
    db = DazevizER(str(tmp_path / "db.dvz"), dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"a": [1, 2]})
    db.link(1, 1)
    view = db.get(1)
    db.close()
    del db
    assert (view.payload, view.edges[0].label) == ({"a": [1, 2]}, "related")
