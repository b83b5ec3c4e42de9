"""Collection: documents under the caller's ids, grown and shrunk in place, committed to a
directory that a crash at any step of commit() leaves at the previous or the new state."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import orvanel
from synthetic import FAST, make_corpus

N_DOCS = 90


@pytest.fixture(scope="module")
def corpus():
    """Documents as lists: float32 [n_i, 32] vectors and int64 token ids (a tokenizer's dtype);
    the first three hold fewer than the build's 256 tokens."""
    vectors, token_ids, doclens = make_corpus(n_docs=N_DOCS, dim=32, seed=3)
    starts = np.concatenate([[0], np.cumsum(doclens)])
    docs = [vectors[starts[i]:starts[i + 1]].astype(np.float32) for i in range(N_DOCS)]
    types = [token_ids[starts[i]:starts[i + 1]].astype(np.int64) for i in range(N_DOCS)]
    assert sum(len(d) for d in docs[:3]) < 256
    return docs, types


def exact_top(docs, live, query, k):
    """Exact late interaction over the live documents (float16 as stored): ids best first."""
    scores = {i: float((query @ docs[i].astype(np.float16).astype(np.float32).T).max(axis=1).sum())
              for i in live}
    return sorted(scores, key=lambda i: -scores[i])[:k], scores


def make_ids(kind):
    return [f"doc-{i}" for i in range(N_DOCS)] if kind == "str" else [1000 + 7 * i for i in range(N_DOCS)]


@pytest.mark.parametrize("kind", ["str", "int"])
def test_grown_in_steps_and_reopened_matches_exact_search(tmp_path, corpus, kind):
    docs, types = corpus
    ids = make_ids(kind)
    rng = np.random.default_rng(0)
    queries = [docs[i][:4] + rng.normal(scale=0.05, size=(4, 32)).astype(np.float32)
               for i in (4, 30, 61, 88)]
    collection = orvanel.Collection.create(tmp_path / "c", **FAST)

    # Below the build's minimum the documents are scored exactly, from the first one.
    collection.add(ids[:3], docs[:3], types[:3])
    assert collection.index is None and len(collection) == 3
    top, scores = exact_top(docs, range(3), queries[0], 10)
    hits = collection.search(queries[0], k=10)
    assert hits.ids.tolist() == [ids[i] for i in top]
    np.testing.assert_allclose(hits.scores, [scores[i] for i in top], rtol=1e-5)

    # The build, then adds through with_documents (float64 input, no token ids), then removals.
    collection.add(ids[3:40], docs[3:40], types[3:40])
    assert collection.index is not None
    collection.add(ids[40:], [d.astype(np.float64) for d in docs[40:]])
    removed = [3, 17, 45, 88]
    collection.remove([ids[i] for i in removed])
    live = [i for i in range(N_DOCS) if i not in removed]
    assert len(collection) == len(live) and ids[17] not in collection and ids[18] in collection
    assert collection.ids() == [ids[i] for i in live]

    collection.commit()
    before = [collection.search(q, k=10) for q in queries]
    for mmap in (True, False):
        reopened = orvanel.Collection.open(tmp_path / "c", mmap=mmap)
        assert reopened.ids() == [ids[i] for i in live]
        recall = []
        for query, hits_before in zip(queries, before):
            hits = reopened.search(query, k=10)
            assert hits.ids.tolist() == hits_before.ids.tolist()
            np.testing.assert_array_equal(hits.scores, hits_before.scores)
            assert not set(hits.ids.tolist()) & {ids[i] for i in removed}
            assert np.all(np.diff(hits.scores) <= 0)
            top, _ = exact_top(docs, live, query, 10)
            recall.append(len(set(hits.ids.tolist()) & {ids[i] for i in top}) / 10)
        assert np.mean(recall) >= 0.9, recall
        # Many queries at once give what one at a time gives.
        many = reopened.search(queries, k=10)
        assert [h.ids.tolist() for h in many] == [h.ids.tolist() for h in before]

    # k beyond k_docs_to_score: raised, so every live document comes back once; no padding.
    everything = reopened.search(queries[1], k=200, k_docs_to_score=5, k_centroids=64)
    assert sorted(map(str, everything.ids.tolist())) == sorted(str(ids[i]) for i in live)
    # A subset in the caller's ids.
    chosen = [ids[i] for i in (5, 6, 70)]
    hits = reopened.search(queries[2], k=10, subset=chosen)
    assert sorted(map(str, hits.ids.tolist())) == sorted(map(str, chosen))
    assert hits.results()[0] == {"id": hits.ids[0].item() if kind == "int" else hits.ids[0],
                                 "score": float(hits.scores[0])}
    # A removed id may come back, with new vectors.
    reopened.add([ids[17]], [docs[2]])
    assert reopened.search(docs[2], k=1, subset=[ids[17]]).ids.tolist() == [ids[17]]
    np.testing.assert_array_equal(reopened.embeddings([ids[17]])[0],
                                  docs[2].astype(np.float16).astype(np.float32))


def test_rebuild_renumbers_and_keeps_ids(tmp_path, corpus):
    docs, types = corpus
    ids = make_ids("str")
    collection = orvanel.Collection.create(tmp_path / "c", **FAST)
    collection.add(ids[:50], docs[:50], types[:50])
    collection.add(ids[50:], docs[50:], types[50:])
    collection.remove(ids[:10])
    assert collection.changes_since_build == pytest.approx(50 / 50)
    collection.rebuild()
    assert collection.changes_since_build == 0
    assert collection.index.len == N_DOCS - 10
    collection.commit()
    reopened = orvanel.Collection.open(tmp_path / "c")
    assert reopened.ids() == ids[10:]
    assert reopened.search(docs[60], k=1).ids.tolist() == [ids[60]]
    # The stored documents of the old generation are gone.
    assert sorted(os.listdir(tmp_path / "c")) == sorted(
        ["LOCK", "MANIFEST.json"] + files_of(tmp_path / "c"))
    # Removing nearly everything falls back to exact scoring.
    reopened.remove(ids[10:88])
    reopened.rebuild()
    assert reopened.index is None and reopened.ids() == ids[88:]
    assert reopened.search(docs[89], k=5).ids.tolist()[0] == ids[89]


def files_of(directory):
    manifest = json.loads((directory / "MANIFEST.json").read_text())
    files = [f"{s}.{part}.npy" for s in manifest["segments"]
             for part in ("vectors", "token_ids", "doclens")]
    return files + [name for name in (manifest["index"], manifest["ids"]) if name]


def test_inputs_of_any_float_dtype_and_3d(tmp_path, corpus):
    docs, _ = corpus
    collection = orvanel.Collection.create(tmp_path / "c", **FAST)
    same = np.stack([d[:4] for d in docs[:3]])  # [3, 4, 32]
    collection.add([1, 2, 3], same.astype(np.float16))
    collection.add(np.arange(4, 40), [d.astype(np.float64) for d in docs[4:40]])
    assert 3 in collection and np.int64(3) in collection and "3" not in collection
    by_list = collection.search([d[:5] for d in docs[10:13]], k=3)
    by_3d = collection.search(np.stack([d[:5] for d in docs[10:13]]).astype(np.float16), k=3)
    assert [h.ids.tolist() for h in by_list] == [h.ids.tolist() for h in by_3d]
    torch = pytest.importorskip("torch")
    collection.add([50], [torch.from_numpy(docs[50]).to(torch.bfloat16)],
                   token_ids=[torch.zeros(len(docs[50]), dtype=torch.int64)])
    hits = collection.search(torch.from_numpy(docs[50]), k=1)
    assert hits.ids.tolist() == [50]


@pytest.mark.parametrize("call, error, message", [
    (lambda c, d: c.add(["a"], [d[0]]), ValueError, "ids already in the collection: 'a'"),
    (lambda c, d: c.add(["x", "y", "x"], d[:3]), ValueError, "ids given more than once: 'x'"),
    (lambda c, d: c.add([5], [d[0]]), TypeError, "this collection's ids are str, not int"),
    (lambda c, d: c.add("xy", d[:2]), TypeError, "pass ['xy']"),
    (lambda c, d: c.add(["x"], [d[0][:, :16]]), ValueError, "has dim 16"),
    (lambda c, d: c.add(["x"], [d[0] * 1e6]), ValueError, "not finite in float16"),
    (lambda c, d: c.add(["x"], [d[0].astype(np.int32)]), TypeError, "floating point"),
    (lambda c, d: c.add(["x"], [d[0]], token_ids=[np.zeros(2, np.int64)]), ValueError,
     "token ids"),
    (lambda c, d: c.add(["x"], [d[0]], token_ids=[np.full(len(d[0]), -1)]), ValueError,
     "outside 0..4294967295"),
    (lambda c, d: c.remove(["a", "nope", "nix"]), ValueError, "ids not in the collection: 'nope', 'nix'"),
    (lambda c, d: c.search(d[0], subset=["b", "nope"]), ValueError, "'nope'"),
    (lambda c, d: c.search(d[0][:, :8]), ValueError, "query 0 has dim 8"),
    (lambda c, d: c.search(d[0], kcentroids=3), TypeError, "unknown search options: 'kcentroids'"),
])
@pytest.mark.parametrize("indexed", [False, True])
def test_refusals_name_the_fault_and_change_nothing(tmp_path, corpus, call, error, message,
                                                     indexed):
    docs, _ = corpus
    collection = orvanel.Collection.create(tmp_path / "c", **FAST)
    n = 40 if indexed else 2
    collection.add(["a", "b"] + [f"d{i}" for i in range(2, n)], docs[:n])
    assert (collection.index is not None) == indexed
    with pytest.raises(error, match=message.replace("(", r"\(").replace("[", r"\[")):
        call(collection, docs)
    assert collection.ids() == ["a", "b"] + [f"d{i}" for i in range(2, n)]


def test_create_and_open_refusals(tmp_path):
    with pytest.raises(TypeError, match="unknown build options: 'pq_subspace'"):
        orvanel.Collection.create(tmp_path / "a", pq_subspace=16)
    orvanel.Collection.create(tmp_path / "b")
    with pytest.raises(FileExistsError, match="already holds a collection"):
        orvanel.Collection.create(tmp_path / "b")
    with pytest.raises(FileNotFoundError, match="holds no collection"):
        orvanel.Collection.open(tmp_path / "a")
    # What a create killed before its first commit leaves (its LOCK and files of ours) does not
    # hold the directory; files of the user's, even under names like ours, are never removed.
    leftovers = {"c": ["LOCK", "ids-0.json", "MANIFEST.json.tmp-0"], "d": ["notes.txt"],
                 "e": ["index-0.orvanel"], "f": ["LOCK", "ids-0.json", "notes.txt"]}
    for name, files in leftovers.items():
        (tmp_path / name).mkdir()
        for file in files:
            (tmp_path / name / file).write_text("x")
    orvanel.Collection.create(tmp_path / "c")
    for name in "def":
        with pytest.raises(FileExistsError, match="is not empty"):
            orvanel.Collection.create(tmp_path / name)
        assert sorted(os.listdir(tmp_path / name)) == sorted(leftovers[name])
    (tmp_path / "b" / "MANIFEST.json").write_text("not json")
    with pytest.raises(ValueError, match="is not a collection manifest"):
        orvanel.Collection.open(tmp_path / "b")


def test_a_second_writer_is_refused(tmp_path, corpus):
    docs, _ = corpus
    first = orvanel.Collection.create(tmp_path / "c")
    second = orvanel.Collection.open(tmp_path / "c")
    first.add(["a"], docs[:1])
    first.commit()
    second.add(["b"], docs[1:2])
    with pytest.raises(RuntimeError, match="committed by another writer"):
        second.commit()
    assert orvanel.Collection.open(tmp_path / "c").ids() == ["a"]


def test_searches_from_threads_while_another_adds(tmp_path, corpus):
    docs, types = corpus
    collection = orvanel.Collection.create(tmp_path / "c", **FAST)
    collection.add(list(range(40)), docs[:40], types[:40])
    query = docs[7][:6]
    expected = collection.search(query, k=5).ids.tolist()

    def search(_):
        return collection.search(query, k=5, subset=list(range(40))).ids.tolist()

    with ThreadPoolExecutor(4) as pool:
        running = [pool.submit(search, i) for i in range(40)]
        for start in range(40, N_DOCS, 10):
            collection.add(list(range(start, start + 10)), docs[start:start + 10])
        assert all(r.result() == expected for r in running)


# The child of the crash test: opens the collection, makes the "new" changes and commits,
# ending the process by SIGKILL at the named step.
CRASH_CHILD = """
import os, signal, sys
import numpy as np
import orvanel, orvanel.collection
sys.path.insert(0, {tests!r})
from test_collection import change_to_new, load_docs

point = sys.argv[1]
def crash(reached):
    if reached == point:
        os.kill(os.getpid(), signal.SIGKILL)
orvanel.collection._crash_point = crash
collection = orvanel.Collection.open(sys.argv[2])
change_to_new(collection, *load_docs())
collection.commit()
"""


def load_docs():
    vectors, token_ids, doclens = make_corpus(n_docs=N_DOCS, dim=32, seed=3)
    starts = np.concatenate([[0], np.cumsum(doclens)])
    return ([vectors[starts[i]:starts[i + 1]] for i in range(N_DOCS)],
            [token_ids[starts[i]:starts[i + 1]] for i in range(N_DOCS)])


def change_to_old(collection, docs, types):
    collection.add([f"d{i}" for i in range(50)], docs[:50], types[:50])
    collection.remove(["d3"])


def change_to_new(collection, docs, types):
    collection.add([f"d{i}" for i in range(50, 70)], docs[50:70], types[50:70])
    collection.remove(["d4", "d60"])


def test_a_commit_that_failed_can_be_retried(tmp_path):
    docs, types = load_docs()
    collection = orvanel.Collection.create(tmp_path / "r", **FAST)
    change_to_old(collection, docs, types)

    def fail(reached):
        if reached == "ids written":
            raise OSError("disk full")
    orvanel.collection._crash_point = fail
    try:
        with pytest.raises(OSError, match="disk full"):
            collection.commit()
    finally:
        orvanel.collection._crash_point = None
    collection.commit()
    assert orvanel.Collection.open(tmp_path / "r").ids() == collection.ids()
    assert sorted(os.listdir(tmp_path / "r")) == sorted(
        ["LOCK", "MANIFEST.json"] + files_of(tmp_path / "r"))


@pytest.mark.parametrize("rebuilt", [False, True])
def test_a_commit_killed_at_any_step_leaves_the_old_or_the_new_state(tmp_path, rebuilt):
    docs, types = load_docs()
    # The steps of the commit under test, recorded by a commit that runs through.
    recorder = tmp_path / "recorder"
    steps = []
    orvanel.Collection.create(recorder, **FAST)
    reference = orvanel.Collection.open(recorder)
    change_to_old(reference, docs, types)
    reference.commit()
    old_ids = reference.ids()
    query = docs[10].astype(np.float32)
    old_hits = reference.search(query, k=5).ids.tolist()
    change_to_new(reference, docs, types)
    if rebuilt:
        reference.rebuild()
    new_ids = reference.ids()
    new_hits = reference.search(query, k=5).ids.tolist()
    orvanel.collection._crash_point = steps.append
    try:
        reference.commit()
    finally:
        orvanel.collection._crash_point = None
    assert "manifest renamed" in steps and any(s.startswith("removed ") for s in steps)

    child = tmp_path / "child.py"
    source = CRASH_CHILD.format(tests=os.path.dirname(__file__))
    if rebuilt:
        source = source.replace("collection.commit()", "collection.rebuild()\ncollection.commit()")
    child.write_text(source)
    committed_at = steps.index("manifest renamed")
    for n, step in enumerate(steps):
        directory = tmp_path / f"at-{n}"
        collection = orvanel.Collection.create(directory, **FAST)
        change_to_old(collection, docs, types)
        collection.commit()
        run = subprocess.run([sys.executable, str(child), step, str(directory)],
                             capture_output=True, text=True, env=dict(os.environ))
        assert run.returncode == -9, (step, run.stderr[-3000:])
        reopened = orvanel.Collection.open(directory)
        new = n >= committed_at
        assert reopened.ids() == (new_ids if new else old_ids), step
        assert sorted(os.listdir(directory)) == sorted(
            ["LOCK", "MANIFEST.json"] + files_of(directory)), step
        # Builds are deterministic, so the reopened index answers as the one committed.
        assert reopened.search(query, k=5).ids.tolist() == (new_hits if new else old_hits), step


TYPED_USE = """\
import numpy as np
import orvanel
from orvanel.pylate import OrvanelIndex

c = orvanel.Collection.create("x", pq_subspaces=16)
c.add(["a"], [np.zeros((3, 8), np.float32)], token_ids=[np.zeros(3, np.int64)])
many: list[orvanel.Hits] = c.search([np.zeros((2, 8))], k=3, subset=["a"], k_centroids=4)
one: orvanel.Hits = c.search(np.zeros((2, 8)))
first: float = one.results()[0]["score"]
present: bool = "a" in c
c.remove(["a"])
c.commit()
p = OrvanelIndex(index_folder="i", index_name="n", override=True, pq_subspaces=16)
p.add_documents(documents_ids=range(3), documents_embeddings=[np.zeros((2, 8))] * 3)
score: float = p(queries_embeddings=[np.zeros((2, 8))], k=3, subset=["a"])[0][0]["score"]
"""


def test_mypy_accepts_typed_use_of_collections(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(TYPED_USE)
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.realpath(orvanel.__file__)))
    if os.path.basename(package_root) not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = package_root
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "--cache-dir", os.devnull, "use.py"],
        cwd=tmp_path, capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
