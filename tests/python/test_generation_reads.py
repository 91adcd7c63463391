"""An immutable open answers one published generation, the one whose manifest it checked, or raises
ImmutableArtifactError. Held at an open of a file of the generation while another process changed the
database, flushed and perhaps published, it answered without an error a mix of the two states, or the
flushed state that no one published."""
import hashlib
import json
import os
import pathlib
import select
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from dazevizer import DazevizER

# The open preloaded by these tests (tests/python/held_open), beside the package by default.
HELD_OPEN = pathlib.Path(os.environ.get("DAZEVIZER_HELD_OPEN_DIR")
                         or pathlib.Path(dazevizer.__file__).parent.parent / "held_open") / "libheld_open.so"

NODES = 10_000  # the first search builds the vector index from this size on
DIM = 18  # rows of 16 floats or fewer are scanned, and no index is built for them
SUFFIXES = ["", ".dtype", ".vec", ".flush_ok", ".tarvik", ".tarvik.meta", ".text", ".text.meta"]


def row(x, y):
    """The 2-element row (x, y) padded with zeros to DIM."""
    return [x, y] + [0.0] * (DIM - 2)


def text_hits(db, word):
    hits = db.search_hybrid(row(0.0, 0.0), word, top_k=3, expand_depth=0, hybrid_alpha=0.0)
    return sorted(hit.id for hit in hits)


def answers(db, words):
    """A digest of every row with its payload and vector, and the nodes each of `words` finds."""
    rows = [[i, db.get_payload(i), db.get(i).vector] for i in sorted(db.all_node_ids())]
    digest = hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]
    return {"rows": digest, "words": {word: text_hits(db, word) for word in words}}


# Arms the preloaded open, opens the generation and prints what it answers, or null for
# ImmutableArtifactError.
READER = """
    import ctypes, json, sys
    path, held, nth, entered, release, tests = sys.argv[1:7]
    sys.path.insert(0, tests)
    from dazevizer import DazevizER, ImmutableArtifactError
    from test_generation_reads import DIM, answers
    assert ctypes.CDLL(None).held_open_arm(held.encode(), int(nth), int(entered), int(release)) == 0
    try:
        db = DazevizER(path, dim=DIM, access_mode="immutable", load_text_index=True)
    except ImmutableArtifactError:
        print(json.dumps(None))
    else:
        print(json.dumps(answers(db, json.loads(sys.argv[7]))))
"""


def rewrite_rows(db, round_no):
    """The changes that rewrite the vector file: a vector updated, a payload, a node added and one
    deleted, a node's text indexed again."""
    db.update_vector(row(float(round_no), -1.0), 3)
    db.update_payload(4, {"round": round_no})
    db.insert_with_id(NODES + round_no, row(2.0, float(round_no)), {"added": round_no})
    db.index_text(NODES + round_no, f"added{round_no}")
    db.delete(10 + round_no)
    db.index_text(1, f"round{round_no}")
    db.build_text_index()


def append_rows(db, round_no):
    """The changes that append to the vector file: a node added, a payload, a node's text."""
    db.insert_with_id(NODES + round_no, row(2.0, float(round_no)), {"added": round_no})
    db.update_payload(4, {"round": round_no})
    db.index_text(1, f"round{round_no}")
    db.build_text_index()


def words_of(round_no):
    return [f"round{round_no}", f"round{round_no - 1}", f"added{round_no}", "word5"]


class HeldReader:
    """A reader in another process whose `nth` open of `held` waits until release()."""

    def __init__(self, path, held, nth, words):
        entered_read, entered_write = os.pipe()
        release_read, self.release_write = os.pipe()
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent),
                   LD_PRELOAD=str(HELD_OPEN))
        arguments = [path, held, str(nth), str(entered_write), str(release_read), str(pathlib.Path(__file__).parent),
                     json.dumps(words)]
        self.child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER), *arguments], env=env,
                                      pass_fds=(entered_write, release_read), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        os.close(entered_write)
        os.close(release_read)
        assert select.select([entered_read], [], [], 120)[0], "the reader neither reached the open nor ended"
        # A byte: the open is held; end of file: the reader ended without reaching it.
        self.held = os.read(entered_read, 1) == b"\0"
        os.close(entered_read)

    def answer(self):
        if self.held:
            os.write(self.release_write, b"x")
        os.close(self.release_write)
        out, err = self.child.communicate(timeout=120)
        assert self.child.returncode == 0, err
        return json.loads(out)


@pytest.fixture
def published(path):
    db = DazevizER(path, dim=DIM, load_text_index=True)
    db.batch_insert_with_ids(list(range(1, NODES + 1)), [row(1.0, float(i)) for i in range(1, NODES + 1)],
                             [{"i": i} for i in range(1, NODES + 1)])
    for i in range(1, 20):
        db.index_text(i, f"word{i}")
    db.build_text_index()
    db.search(row(1.0, 0.0), top_k=2)  # builds the vector index
    db.flush()
    yield db
    db.close()


@pytest.mark.skipif(not HELD_OPEN.exists(), reason="the holding open was not built")
@pytest.mark.parametrize("change", [rewrite_rows, append_rows], ids=["rewrite", "append"])
@pytest.mark.parametrize("publishes", [False, True], ids=["flushes", "publishes"])
@pytest.mark.parametrize("suffix", SUFFIXES, ids=[s or "main" for s in SUFFIXES])
def test_an_immutable_open_held_at_any_open_answers_one_published_generation(published, path, suffix, publishes,
                                                                              change):
    db = published
    files = sorted(os.path.basename(path + s) for s in SUFFIXES)
    assert sorted(name for name in os.listdir(os.path.dirname(path)) if name in files) == files
    nth = 1
    while True:  # every open of the file in turn, until an open makes no more of them
        round_no = nth
        db.publish_generation_manifest(f"g{round_no}")
        words = words_of(round_no)
        before = answers(db, words)
        reader = HeldReader(path, path + suffix, nth, words)
        if not reader.held:
            assert reader.answer() == before
            break
        change(db, round_no)
        db.flush()
        after = answers(db, words)
        if publishes:
            db.publish_generation_manifest(f"g{round_no}-next")
        answered = reader.answer()
        assert answered is None or answered == before or (publishes and answered == after), \
            f"open {nth} of {path + suffix}: answered neither generation"
        nth += 1
    assert nth > 1, "the file was never opened"
