"""A living index: adding documents (with_documents), removing them (without_documents) and
searching within a subset of the documents."""

import inspect

import numpy as np
import pytest

from orvanel import Orvanel
from synthetic import FAST, make_corpus

SENTINEL_ID = 4294967295
N_BASE = 150


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=200, dim=32, n_types=12, seed=7)


def split(corpus, n_docs):
    """The corpus as (first n_docs documents, the rest), each (vectors, token_ids, doclens)."""
    vectors, token_ids, doclens = corpus
    n = int(doclens[:n_docs].sum())
    return ((vectors[:n], token_ids[:n], doclens[:n_docs]),
            (vectors[n:], token_ids[n:], doclens[n_docs:]))


def build(vectors, token_ids, doclens, **options):
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                     **{**FAST, **options})


def add(index, vectors, token_ids, doclens):
    return index.with_documents(vectors.view(np.uint16), token_ids, doclens)


@pytest.fixture(scope="module", params=[True, False], ids=["centred", "not centred"])
def grown(request, corpus):
    """(base index on the first documents, the base plus the rest and one empty document)."""
    (base_part, rest) = split(corpus, N_BASE)
    base = build(*base_part, center_dataset=request.param)
    vectors, token_ids, doclens = rest
    return base, add(base, vectors, token_ids, np.append(doclens, np.int32(0)))


def near_queries(corpus, docs, seed=3):
    """One query per document: its first tokens, perturbed."""
    vectors, _, doclens = corpus
    starts = np.concatenate([[0], np.cumsum(doclens)])
    rng = np.random.default_rng(seed)
    out = []
    for doc in docs:
        rows = vectors[starts[doc]:starts[doc + 1]][:6].astype(np.float32)
        out.append(np.ascontiguousarray(rows + 0.05 * rng.normal(size=rows.shape), np.float32))
    return out


def embeddings(index):
    return [index.get_document_embeddings(d) for d in range(index.len)]


EVERYTHING = dict(k_centroids=10_000, k_docs_to_score=10_000, alpha=None)


def test_signatures():
    assert Orvanel.with_documents.__text_signature__ == (
        "($self, vectors, token_ids, doclens, *, quiet=False)")
    assert Orvanel.without_documents.__text_signature__ == "($self, doc_ids)"
    assert list(inspect.signature(Orvanel.with_documents).parameters) == [
        "self", "vectors", "token_ids", "doclens", "quiet"]
    for method in (Orvanel.search, Orvanel.batch_search):
        subset = inspect.signature(method).parameters["subset"]
        assert subset.kind is inspect.Parameter.KEYWORD_ONLY and subset.default is None
    assert "subset" in Orvanel.search.__doc__ and "subset" in Orvanel.batch_search.__doc__


def test_added_documents_follow_the_old_ones(corpus, grown):
    base, grown_index = grown
    vectors, _, doclens = corpus
    assert (base.len, grown_index.len) == (N_BASE, 201)
    assert grown_index.n_tokens == len(vectors) and base.n_tokens == doclens[:N_BASE].sum()
    assert (grown_index.dim, grown_index.n_centroids) == (base.dim, base.n_centroids)
    for old, new in zip(embeddings(base), embeddings(grown_index)):
        np.testing.assert_array_equal(old, new)
    assert grown_index.get_document_embeddings(200).shape == (0, 32)

    # The new documents read back as well as the built ones: their tokens were centred with the
    # stored mean (the corpus is shifted by 0.5 from the origin) and encoded on near centroids.
    docs = np.split(vectors.astype(np.float32), np.cumsum(doclens)[:-1])
    error = [np.abs(grown_index.get_document_embeddings(d) - docs[d]).mean() for d in range(200)]
    assert np.mean(error[N_BASE:]) < 1.5 * np.mean(error[:N_BASE])

    # And they are found: queries near new documents find the exact top 5 of the whole corpus.
    found = 0
    queries = near_queries(corpus, range(N_BASE, 200, 5))
    for query in queries:
        exact = np.array([(query @ d.T).max(axis=1).sum() if len(d) else -np.inf for d in docs])
        found += len(set(grown_index.search(query, k=5)[1].tolist()) & set(np.argsort(-exact)[:5]))
    assert found >= 0.8 * 5 * len(queries)


def test_removed_documents_keep_every_id(corpus, grown):
    _, index = grown
    _, _, doclens = corpus
    removed = [3, 160, 160, 7]
    before = embeddings(index)
    for ids in (removed, np.array(removed, np.int16), np.array(removed, np.uint64)):
        shrunk = index.without_documents(ids)
        assert shrunk.len == index.len
        assert shrunk.n_tokens == index.n_tokens - doclens[[3, 7, 160]].sum()
    for d, rows in enumerate(embeddings(shrunk)):
        if d in removed:
            assert rows.shape == (0, 32)
        else:
            np.testing.assert_array_equal(rows, before[d])

    # Searching everything returns every document that has tokens, except the removed ones.
    query = near_queries(corpus, [3])[0]
    found = set(shrunk.search(query, k=300, **EVERYTHING)[1].tolist()) - {SENTINEL_ID}
    assert found == set(range(200)) - set(removed)
    assert 3 in index.search(query, k=300, **EVERYTHING)[1]  # the old index is unchanged
    assert index.without_documents([]).n_tokens == index.n_tokens


def test_added_and_removed_index_round_trips(corpus, grown, tmp_path):
    _, grown_index = grown
    index = grown_index.without_documents([0, 151, 199])
    queries = near_queries(corpus, range(0, 200, 9))
    tokens = np.ascontiguousarray(np.concatenate(queries))
    offsets = np.concatenate([[0], np.cumsum([len(q) for q in queries])]).astype(np.uint64)
    before = index.batch_search(tokens, len(queries), 5, offsets=offsets)

    path = tmp_path / "living.orvanel"
    index.save(str(path))
    loaded = Orvanel.load(str(path))
    assert (loaded.len, loaded.n_tokens) == (index.len, index.n_tokens)
    after = loaded.batch_search(tokens, len(queries), 5, offsets=offsets)
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)
    assert loaded.get_document_embeddings(151).shape == (0, 32)
    loaded.save(str(tmp_path / "again.orvanel"))
    assert path.read_bytes() == (tmp_path / "again.orvanel").read_bytes()


@pytest.mark.parametrize("subspaces", [8, 16])
def test_every_subspace_count(corpus, subspaces, tmp_path):
    """Codes of another size than the default's are added, removed and saved alike."""
    base_part, rest = split(corpus, N_BASE)
    base = build(*base_part, pq_subspaces=subspaces)
    index = add(base, *rest).without_documents([1, 160])
    vectors, _, doclens = corpus
    docs = np.split(vectors.astype(np.float32), np.cumsum(doclens)[:-1])
    def error(d):
        return np.abs(index.get_document_embeddings(d) - docs[d]).mean()

    added = [error(d) for d in range(N_BASE, 200) if d != 160]
    assert np.mean(added) < 1.5 * np.mean([error(d) for d in range(2, N_BASE)])
    assert index.get_document_embeddings(160).shape == (0, 32)

    query = near_queries(corpus, [170])[0]
    index.save(str(tmp_path / "m.orvanel"))
    loaded = Orvanel.load(str(tmp_path / "m.orvanel"))
    for a, b in zip(index.search(query, k=5), loaded.search(query, k=5)):
        np.testing.assert_array_equal(a, b)


def test_subset_forms_agree_and_take_no_candidate_slots(corpus, grown):
    _, index = grown
    queries = near_queries(corpus, [2, 40, 151, 190])
    chosen = np.arange(1, index.len, 10)
    mask = np.zeros(index.len, bool)
    mask[chosen] = True
    outside = np.setdiff1d(np.arange(index.len), chosen)
    # A search among the subset is the search of an index without the other documents, also
    # when only a few candidates are kept: excluded documents never take a candidate's place.
    only_subset = index.without_documents(outside)
    for query in queries:
        options = dict(k=5, k_docs_to_score=8)
        expected = only_subset.search(query, **options)
        for subset in (chosen, chosen.astype(np.uint16)[::-1], chosen.tolist(), mask):
            got = index.search(query, subset=subset, **options)
            np.testing.assert_array_equal(got[0], expected[0])
            np.testing.assert_array_equal(got[1], expected[1])
        assert np.all(np.isin(expected[1], chosen))

    # One document, none, and everything.
    scores, ids = index.search(queries[1], k=3, subset=np.array([40]), **EVERYTHING)
    assert ids.tolist() == [40, SENTINEL_ID, SENTINEL_ID] and np.isneginf(scores[1:]).all()
    for nothing in ([], np.zeros(0, np.int64), np.zeros(index.len, bool)):
        assert index.search(queries[1], k=3, subset=nothing)[1].tolist() == [SENTINEL_ID] * 3
    for a, b in zip(index.search(queries[0], subset=None), index.search(queries[0])):
        np.testing.assert_array_equal(a, b)

    # A batch applies the subset to every query, as single searches do.
    tokens = np.ascontiguousarray(np.concatenate([q[:4] for q in queries]))
    batch = index.batch_search(tokens, len(queries), 5, subset=mask, num_threads=2)
    for i, query in enumerate(queries):
        single = index.search(np.ascontiguousarray(query[:4]), k=5, subset=chosen)
        np.testing.assert_array_equal(batch[1][i], single[1])


def test_errors(corpus, grown):
    base, index = grown
    vectors, token_ids, doclens = split(corpus, N_BASE)[1]
    bits = vectors.view(np.uint16)
    query = near_queries(corpus, [1])[0]
    nan_at_3_1 = vectors.copy()
    nan_at_3_1[3, 1] = np.nan
    nan_at_3_1 = nan_at_3_1.view(np.uint16)
    cases = [
        (lambda: index.without_documents([5, index.len]), ValueError,
         rf"doc_ids: doc_id {index.len} is out of range \(index has {index.len} documents\)"),
        (lambda: index.without_documents(np.array([-3])), ValueError,
         "doc_ids: doc_id -3 is out of range"),
        (lambda: index.without_documents(np.zeros(3, bool)), TypeError,
         "argument 'doc_ids': array of dtype bool cannot be converted"),
        (lambda: index.without_documents([1.0]), TypeError, "argument 'doc_ids'"),
        (lambda: index.without_documents(np.zeros((2, 2), np.int64)), TypeError,
         "1-dimensional array of document ids"),
        (lambda: index.search(query, subset=[index.len]), ValueError,
         f"subset: doc_id {index.len} is out of range"),
        (lambda: index.search(query, subset=np.ones(index.len - 1, bool)), ValueError,
         f"subset: a mask has one entry per document; got {index.len - 1} for {index.len}"),
        (lambda: index.batch_search(query, 1, subset=[-1]), ValueError,
         "subset: doc_id -1 is out of range"),
        (lambda: index.search(query, subset="all"), TypeError, "argument 'subset'"),
        # The arrays of with_documents follow build_from_arrays' rules and messages.
        (lambda: base.with_documents(vectors.astype(np.float32), token_ids, doclens), TypeError,
         "argument 'vectors'"),
        (lambda: base.with_documents(np.asfortranarray(bits), token_ids, doclens), ValueError,
         r"vectors must be C-contiguous; call np.ascontiguousarray\(vectors\) first"),
        (lambda: base.with_documents(bits, token_ids[1:], doclens), ValueError,
         rf"token_ids length \({len(token_ids) - 1}\) != n_tokens \({len(token_ids)}\)"),
        (lambda: base.with_documents(bits, token_ids, -doclens), ValueError,
         "doclens must be non-negative"),
        (lambda: base.with_documents(bits, token_ids, doclens[1:]), ValueError,
         rf"sum\(doclens\)={doclens[1:].sum()} != n_tokens={len(token_ids)}"),
        (lambda: base.with_documents(np.ascontiguousarray(bits[:, :16]), token_ids, doclens),
         ValueError, r"vectors must have shape \(n_tokens, 32\); got \[\d+, 16\]"),
        (lambda: base.with_documents(nan_at_3_1, token_ids, doclens), ValueError,
         r"^vectors\[3, 1\] is nan; every vector value must be finite$"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert base.len == N_BASE and index.len == 201
