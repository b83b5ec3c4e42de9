"""The number of PQ subspaces M (`pq_subspaces`): honoured by every build method for each divisor
of the dimension from 8 up, followed by the codes, the scores, the index file and its checks."""

import struct
import warnings

import numpy as np
import pytest

from orvanel import Orvanel
from synthetic import FAST, make_corpus, write_corpus

DIM = 32


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=50, dim=DIM, n_types=5, seed=11)


def build(corpus, **options):
    vectors, token_ids, doclens = corpus
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an honoured M warns about nothing
        return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                         **{**FAST, **options})


@pytest.fixture(scope="module")
def indexes(corpus):
    return {m: build(corpus, pq_subspaces=m) for m in (8, 16, 32)}


def reconstruction_error(index, corpus):
    vectors, _, doclens = corpus
    approx = np.concatenate([index.get_document_embeddings(d) for d in range(index.len)])
    return float(np.mean((approx - vectors.astype(np.float32)) ** 2))


def test_more_subspaces_store_more_bytes_and_reconstruct_better(indexes, corpus, tmp_path, capfd):
    # Clustering does not depend on M, so the files differ only in the code bytes per token and
    # in the framing of each codebook (256 x dsub floats: the same floats in all).
    sizes = {}
    for m, index in indexes.items():
        path = tmp_path / f"{m}.idx"
        index.save(str(path))
        sizes[m] = path.stat().st_size
        assert index.n_tokens == len(corpus[1])
    n_tokens = indexes[32].n_tokens
    for m in (8, 16):
        assert sizes[32] - sizes[m] == (32 - m) * (n_tokens + 24)
    errors = [reconstruction_error(indexes[m], corpus) for m in (8, 16, 32)]
    assert errors[0] > errors[1] > errors[2]


# Tables score M <= 32, decoding scores M > 32 (here 48 on 48 dimensions).
@pytest.mark.parametrize("dim, m", [(32, 8), (32, 16), (48, 48)])
def test_scores_are_late_interaction_over_the_reconstruction(dim, m, capfd):
    corpus = make_corpus(n_docs=40, dim=dim, n_types=5, seed=dim)
    index = build(corpus, pq_subspaces=m)
    vectors, _, _ = corpus
    mean = vectors.astype(np.float64).mean(axis=0).astype(np.float32)
    rng = np.random.default_rng(m)
    for n_tokens in (1, 8, 13, 32, 40):
        query = rng.normal(size=(n_tokens, dim)).astype(np.float32)
        scores, ids = index.search(query, k=5, alpha=None, k_docs_to_score=1000)
        for score, doc in zip(scores, ids):
            # Scores use the centred codes; the reconstruction adds the mean back.
            tokens = index.get_document_embeddings(int(doc)) - mean
            expected = (query @ tokens.T).max(axis=1).sum()
            assert score == pytest.approx(expected, rel=1e-4, abs=1e-3)


def test_every_build_method_honours_it(corpus, tmp_path, indexes, capfd):
    paths = write_corpus(tmp_path, *corpus)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        from_files = Orvanel.build(*paths, **FAST, pq_subspaces=16)
    for d in (0, 7, 49):
        np.testing.assert_array_equal(from_files.get_document_embeddings(d),
                                      indexes[16].get_document_embeddings(d))

    # build_from_tac with the coarse level the arrays build used: only M differs.
    vectors, _, _ = corpus
    centroids = np.zeros((3, DIM), np.float32)
    centroids[1:] = vectors[:2].astype(np.float32)
    assignments = np.arange(len(vectors), dtype=np.int64) % 3
    np.save(tmp_path / "centroids.npy", centroids)
    np.save(tmp_path / "assignments.npy", assignments)
    tac_paths = (*paths, str(tmp_path / "centroids.npy"), str(tmp_path / "assignments.npy"))
    errors = []
    for m in (8, 32):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            index = Orvanel.build_from_tac(*tac_paths, hnsw_m=8, ef_construction=32,
                                           pq_n_iter=3, pq_subspaces=m)
        errors.append(reconstruction_error(index, corpus))
    assert errors[0] > errors[1]


def test_dimensions_that_only_a_smaller_m_divides(capfd):
    # 48 dimensions: M=32 does not divide them, M=16 and M=48 do.
    vectors, token_ids, doclens = make_corpus(n_docs=30, dim=48, n_types=4, seed=2)
    args = (vectors.view(np.uint16), token_ids, doclens)
    with pytest.raises(ValueError, match=r"^token_dim \(48\) must be divisible by M \(32\)$"):
        Orvanel.build_from_arrays(*args, **FAST)
    for m in (16, 48):
        index = Orvanel.build_from_arrays(*args, **FAST, pq_subspaces=m)
        assert index.dim == 48
        query = vectors[:3].astype(np.float32)
        assert index.search(query, k=1)[1][0] < index.len


def test_loading_checks_records_against_the_codebook_count(indexes, tmp_path, capfd):
    files = {}
    for m in (16, 32):
        files[m] = tmp_path / f"{m}.idx"
        indexes[m].save(str(files[m]))
    n_centroids = indexes[16].n_centroids
    tail = 8 + 1 + 8 + 4 * DIM  # max_doc_len, then the mean

    def quantizer_length(m):
        dsub = DIM // m
        # token_dim, dsub, the coarse centroids, the codebook count and codebooks, normalize
        return 16 + (24 + 4 * n_centroids * DIM) + 8 + m * (24 + 4 * 256 * dsub) + 1

    # The records alone, without their checksum trailers: the spliced files are of the format
    # before trailers, whose loader checks are all that tells them apart.
    m16, m32 = files[16].read_bytes(), files[32].read_bytes()
    assert m16[-24:-16] == m32[-24:-16] == b"ORVNLSUM"
    m16, m32 = m16[:-24], m32[:-24]
    q16 = m16[-(quantizer_length(16) + tail):]
    prefix32 = m32[:-(quantizer_length(32) + tail)]
    spliced = tmp_path / "spliced.idx"
    # 38-byte records of M=32 under a quantizer of 16 codebooks (22-byte records).
    spliced.write_bytes(prefix32 + q16)
    first_doc_bytes = 38 * int(np.asarray(indexes[32].get_document_embeddings(0)).shape[0])
    assert first_doc_bytes % 22 != 0
    with pytest.raises(OSError, match=(
            rf"^Failed to load index: document 0 holds {first_doc_bytes} bytes, not a multiple "
            r"of the 22-byte token record \(a 4-byte centroid id, 16 code bytes, a 2-byte "
            r"norm\)$")):
        Orvanel.load(str(spliced))

    # One codebook dropped: 15 codebooks of 2 elements do not make 32 dimensions.
    codebooks_at = len(m16) - tail - 1 - 16 * (24 + 4 * 256 * 2) - 8
    count = struct.unpack("<Q", m16[codebooks_at:codebooks_at + 8])[0]
    assert count == 16
    short = (m16[:codebooks_at] + struct.pack("<Q", 15) +
             m16[codebooks_at + 8:len(m16) - tail - 1 - (24 + 4 * 256 * 2)] + m16[-(tail + 1):])
    spliced.write_bytes(short)
    with pytest.raises(OSError, match=(
            r"^Failed to load index: quantizer has 15 codebooks of dsub 2, which do not make "
            r"token_dim 32$")):
        Orvanel.load(str(spliced))

    # The intact file loads and answers as the index it was saved from.
    loaded = Orvanel.load(str(files[16]))
    query = np.random.default_rng(0).normal(size=(9, DIM)).astype(np.float32)
    for a, b in zip(loaded.search(query, k=5), indexes[16].search(query, k=5)):
        np.testing.assert_array_equal(a, b)
