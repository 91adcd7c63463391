"""Child process of the damaged-file sweep: reads cases as JSON lines on stdin, and for each one copies a
pristine database, damages one of its files, opens it and reads everything back. It answers each case with
one line, "done <n> <outcome>"; a case that gets no answer crashed or hung the process."""
import json
import os
import shutil
import sys

from dazevizer import DazevizER

# Every exception the parent judges by its class and text; anything else is reported as a fault.
DOCUMENTED = (RuntimeError, ValueError)


def damage(path, case):
    with open(path, "r+b") as f:
        if case["kind"] == "truncate":
            f.truncate(case["at"])
            return
        f.seek(case["at"])
        byte = f.read(1)[0]
        f.seek(case["at"])
        f.write(bytes([byte ^ case["mask"]]))


def read_everything(db, dim):
    ids = db.all_node_ids()
    assert len(db) == len(ids)
    for node_id in sorted(ids)[-12:]:
        node = db.get(node_id)
        if node is not None:
            (node.id, node.vector, node.payload, [(e.target_id, e.label, e.weight) for e in node.edges])
        db.get_payload(node_id)
        [(e.source_id, e.label) for e in db.get_incoming_edges(node_id)]
        db.neighbors(node_id, depth=2)
        [(r.path, [s.label for s in r.steps]) for r in db.reachable(node_id, max_depth=3, direction="both")]
    query = [1.0] * dim
    db.search(query, top_k=3, min_score=-1.0)
    db.search_exact(query, top_k=3)
    db.search_advanced(query, top_k=3, min_score=-1.0, enable_text_hybrid_search=True, custom_query_text="alpha")
    [row.row for row in db.iql("MATCH (a)-[]->(b) RETURN a, b")]


def run_case(case):
    scratch = case["scratch"]
    shutil.rmtree(scratch, ignore_errors=True)
    # Opens that write get copies; the others share the pristine files but the damaged one.
    copy = shutil.copy2 if case["mode"] == "read_write" else os.link
    shutil.copytree(case["pristine"], scratch, copy_function=copy)
    path = os.path.join(scratch, case["db"])
    damaged = path + case["suffix"]
    os.unlink(damaged)
    shutil.copy2(os.path.join(case["pristine"], case["db"] + case["suffix"]), damaged)
    damage(damaged, case)
    db = DazevizER(path, dim=case["dim"], access_mode=case["mode"], load_text_index=True)
    try:
        read_everything(db, db.dim())
    finally:
        if case["mode"] == "read_write":
            db.close()


def outcome(case):
    try:
        run_case(case)
    except UnicodeError as e:
        return f"FAULT {type(e).__name__}: {e}"
    except DOCUMENTED as e:
        return f"{type(e).__name__}: {e}"
    except BaseException as e:  # noqa: BLE001 - anything else is reported to the parent as a fault
        return f"FAULT {type(e).__name__}: {e}"
    return "ok"


def main():
    for line in sys.stdin:
        case = json.loads(line)
        text = outcome(case).replace("\n", " ")
        print("done", case["n"], text, flush=True)


if __name__ == "__main__":
    main()
