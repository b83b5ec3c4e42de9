"""orvanel.pylate.OrvanelIndex called as PyLate calls its indexes: add_documents repeatedly,
__call__ as retrieve.ColBERT.retrieve calls an end-to-end index, reopening by name, and PyLate's
real retriever where PyLate is installed."""

import numpy as np
import pytest

from orvanel.pylate import OrvanelIndex
from synthetic import FAST, make_corpus


@pytest.fixture(scope="module")
def documents():
    vectors, _, doclens = make_corpus(n_docs=60, dim=32, seed=5)
    starts = np.concatenate([[0], np.cumsum(doclens)])
    return [vectors[starts[i]:starts[i + 1]].astype(np.float32) for i in range(60)]


def queries_of(documents, picks=(4, 21, 50)):
    """Padded like a ColBERT query encoder's batch: one [n_queries, 6, dim] float32 array."""
    return np.stack([documents[i][:6] for i in picks])


def exact_order(documents, ids, query):
    scores = [float((query @ d.astype(np.float16).astype(np.float32).T).max(axis=1).sum())
              for d in documents]
    return [ids[i] for i in np.argsort(scores, kind="stable")[::-1]]


def test_added_in_calls_searched_as_colbert_retrieve_calls_it(tmp_path, documents):
    ids = [f"document_id_{i}" for i in range(60)]
    index = OrvanelIndex(index_folder=str(tmp_path), index_name="colbert", override=True, **FAST)
    assert index.is_end_to_end_index is True
    # Fewer tokens than a build needs: scored exactly, already searchable.
    assert index.add_documents(documents_ids=ids[:2], documents_embeddings=documents[:2]) is index
    results = index(queries_embeddings=queries_of(documents), k=5, subset=None)
    assert [[r["id"] for r in q] for q in results] == [
        exact_order(documents[:2], ids[:2], q) for q in queries_of(documents)]
    index.add_documents(documents_ids=ids[2:30], documents_embeddings=documents[2:30],
                        batch_size=32)
    index.add_documents(documents_ids=ids[30:], documents_embeddings=documents[30:])
    index.remove_documents(["document_id_21", "not_an_id"])

    # Exactly how retrieve.ColBERT.retrieve calls an end-to-end index.
    queries = list(queries_of(documents))
    results = index(queries_embeddings=queries, k=10, subset=None)
    assert len(results) == 3
    for query, hits in zip(queries, results):
        assert len(hits) == 10 and all(set(h) == {"id", "score"} for h in hits)
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True) and isinstance(scores[0], float)
        assert "document_id_21" not in [h["id"] for h in hits]
        live = [i for i in range(60) if i != 21]
        exact = exact_order([documents[i] for i in live], [ids[i] for i in live], query)[:10]
        assert len({h["id"] for h in hits} & set(exact)) >= 8

    # One subset for every query, and one per query (unknown ids skipped, as PyLate does).
    common = index(queries_embeddings=queries, k=10, subset=["document_id_3", "document_id_9"])
    assert all(sorted(h["id"] for h in q) == ["document_id_3", "document_id_9"] for q in common)
    per_query = index(queries_embeddings=queries, k=10,
                      subset=[["document_id_7"], ["gone"], ["document_id_8", "document_id_21"]])
    assert [[h["id"] for h in q] for q in per_query] == [["document_id_7"], [], ["document_id_8"]]

    # Reopened by name (the build options are the stored ones), it answers the same.
    reopened = OrvanelIndex(index_folder=str(tmp_path), index_name="colbert")
    assert reopened(queries_embeddings=queries, k=10) == results
    groups = reopened.get_documents_embeddings([["document_id_0", "document_id_5"], ["document_id_9"]])
    assert [[g.shape for g in group] for group in groups] == [
        [documents[0].shape, documents[5].shape], [documents[9].shape]]
    np.testing.assert_array_equal(groups[1][0], documents[9].astype(np.float16).astype(np.float32))
    # override starts afresh.
    assert OrvanelIndex(index_folder=str(tmp_path), index_name="colbert",
                        override=True)(queries_embeddings=queries, k=3) == [[], [], []]


def test_int_ids_and_a_single_query(tmp_path, documents):
    index = OrvanelIndex(index_folder=str(tmp_path), **FAST)
    index.add_documents(documents_ids=range(40), documents_embeddings=documents[:40])
    one = index(queries_embeddings=documents[3][:5], k=4)
    assert len(one) == 1 and len(one[0]) == 4 and all(type(h["id"]) is int for h in one[0])


def test_pylate_retriever_uses_the_index(tmp_path, documents):
    retrieve = pytest.importorskip("pylate.retrieve")
    torch = pytest.importorskip("torch")
    index = OrvanelIndex(index_folder=str(tmp_path), index_name="real", **FAST)
    ids = [f"document_id_{i}" for i in range(60)]
    index.add_documents(documents_ids=ids,
                        documents_embeddings=[torch.from_numpy(d) for d in documents])
    retriever = retrieve.ColBERT(index=index)
    queries = [torch.from_numpy(q) for q in queries_of(documents)]
    results = retriever.retrieve(queries_embeddings=queries, k=5)
    assert results == index(queries_embeddings=queries_of(documents), k=5)
    subset = retriever.retrieve(queries_embeddings=queries, k=5, subset=["document_id_10"])
    assert [[h["id"] for h in q] for q in subset] == [["document_id_10"]] * 3
