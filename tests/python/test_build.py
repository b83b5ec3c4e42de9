"""Index builds from Python: the three class methods, their argument and input checks, their
warnings, progress lines and the index they return."""

import warnings

import numpy as np
import pytest

import orvanel
from orvanel import Orvanel
from synthetic import FAST, make_corpus, write_corpus


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=60, dim=32, seed=1)


def build(corpus, **options):
    vectors, token_ids, doclens = corpus
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                     **{**FAST, **options})


def embeddings(index):
    return [index.get_document_embeddings(d) for d in range(index.len)]


def test_files_and_arrays_build_the_same_index(corpus, tmp_path, capfd):
    paths = write_corpus(tmp_path, *corpus)
    from_files = Orvanel.build(*paths, **FAST)
    from_arrays = build(corpus)
    again = build(corpus)
    capfd.readouterr()

    vectors, token_ids, doclens = corpus
    assert type(from_files) is Orvanel
    assert (from_files.len, from_files.dim, from_files.n_tokens) == (60, 32, len(token_ids))
    assert repr(from_files) == f"<Orvanel: 60 docs, dim=32, {from_files.n_centroids} centroids>"
    for a, b, c in zip(embeddings(from_files), embeddings(from_arrays), embeddings(again)):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(a, c)
    # The reconstruction approximates the input (the mean is added back).
    approx = np.concatenate(embeddings(from_arrays))
    error = np.abs(approx - vectors.astype(np.float32)).mean()
    assert error < 0.1 * np.abs(vectors.astype(np.float32)).mean()


def test_omitted_options_take_the_documented_defaults(corpus, tmp_path, capfd):
    # The signatures' and the README's defaults, given explicitly, build the index that an
    # omitted option and None build.
    vectors, token_ids, doclens = corpus
    documented = dict(tac_n_iter=10, pq_sample_size=10_000_000, pq_n_iter=10, normalize=True,
                      pq_seed=42, hnsw_m=32, ef_construction=1500, pq_subspaces=32,
                      center_dataset=True)
    nullable = {name: None for name in documented if name not in ("pq_subspaces", "center_dataset")}
    saved = []
    for options in ({}, nullable, documented):
        index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **options)
        path = tmp_path / f"index{len(saved)}.orvanel"
        index.save(str(path))
        saved.append(path.read_bytes())
    capfd.readouterr()
    assert saved[0] == saved[1] == saved[2]


def test_progress_lines_in_order(corpus, capfd):
    index = build(corpus, center_dataset=False)
    out = capfd.readouterr().out
    n = len(corpus[1])
    expected = [
        f"[Orvanel::build_index] 60 docs, {n} tokens, dim=32",
        "[Orvanel::build_index] Step 1: Token-Aware Clustering...",
        "[Orvanel::build_index] Step 2: Selecting PQ training sample...",
        f"[Orvanel::build_index] PQ training sample: {n} tokens",
        "[Orvanel::build_index] Step 3: Training encoder...",
        "[Orvanel::build_index] Step 3: Encoding 60 documents...",
        f"[Orvanel::build_index] Step 4: Building HNSW on {index.n_centroids} centroids...",
        "[Orvanel::build_index] Step 5: Building inverted lists...",
    ]
    lines = out.splitlines()
    positions = [lines.index(line) for line in expected]
    assert positions == sorted(positions)
    assert "Computing dataset mean" not in out

    build(corpus)
    lines = capfd.readouterr().out.splitlines()
    assert lines[1] == "[Orvanel::build_index] Computing dataset mean for centering..."


def test_empty_document_and_document_range(capfd):
    vectors, token_ids, doclens = make_corpus(n_docs=30, dim=32, seed=2)
    doclens = np.concatenate([[0], doclens]).astype(np.int32)
    index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST)
    assert index.len == 31
    assert index.get_document_embeddings(0).shape == (0, 32)
    assert index.get_document_embeddings(30).shape == (doclens[30], 32)
    with pytest.raises(ValueError, match=r"^doc_id 31 is out of range \(index has 31 documents\)$"):
        index.get_document_embeddings(31)
    with pytest.raises(OverflowError):
        index.get_document_embeddings(-1)


@pytest.mark.parametrize("n_tokens, ok", [(256, True), (255, False)])
def test_corpus_size_rule(n_tokens, ok, capfd):
    vectors, token_ids, _ = make_corpus(n_docs=40, dim=32, seed=3)
    vectors, token_ids = vectors[:n_tokens], token_ids[:n_tokens]
    doclens = np.array([n_tokens], dtype=np.int32)
    if ok:
        assert build((vectors, token_ids, doclens)).n_tokens == 256
    else:
        # Checked before the vectors: a Fortran-ordered array does not get its own message.
        with pytest.raises(ValueError, match=(
                r"^Corpus has only 255 token\(s\), but PQ codebook training requires at least "
                r"256 tokens\. Please provide a larger corpus\.$")):
            build((np.asfortranarray(vectors), token_ids, doclens))


def test_array_errors(corpus):
    vectors, token_ids, doclens = corpus
    v16 = vectors.view(np.uint16)
    negative = doclens.copy()
    negative[0] = -1
    negative[1] += 1 + doclens[0]  # the sum still matches
    cases = [
        ((np.asfortranarray(v16), token_ids, doclens),
         "vectors must be C-contiguous; call np.ascontiguousarray(vectors) first"),
        ((v16[:, :0].copy(), token_ids, doclens), "vectors must have at least one column"),
        ((v16, token_ids[::2], doclens),
         "token_ids must be C-contiguous; call np.ascontiguousarray(token_ids) first"),
        ((v16, token_ids[:-1], doclens),
         f"token_ids length ({len(token_ids) - 1}) != n_tokens ({len(token_ids)})"),
        ((v16, token_ids, doclens[::-2]),
         "doclens must be C-contiguous; call np.ascontiguousarray(doclens) first"),
        ((v16, token_ids, negative), "doclens must be non-negative"),
        ((v16, token_ids, doclens[:-1]),
         f"sum(doclens)={doclens[:-1].sum()} != n_tokens={len(token_ids)}"),
        ((v16[:, :24].copy(), token_ids, doclens), "token_dim (24) must be divisible by M (32)"),
        # Refused before the pipeline, but only after the documented checks of the other inputs.
        ((v16[:, :0].copy(), token_ids[:-1], doclens),
         f"token_ids length ({len(token_ids) - 1}) != n_tokens ({len(token_ids)})"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as error:
            build(args)
        assert str(error.value) == message


def test_argument_types(corpus):
    vectors, token_ids, doclens = corpus
    with pytest.raises(TypeError, match=r"^argument 'vectors': "):
        Orvanel.build_from_arrays(vectors.astype(np.float32), token_ids, doclens)
    with pytest.raises(TypeError, match=r"^argument 'token_ids': "):
        Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids.astype(np.int64), doclens)
    with pytest.raises(TypeError, match=r"^argument 'pq_subspaces': "):
        build(corpus, pq_subspaces=None)
    with pytest.raises(TypeError, match=r"^argument 'center_dataset': "):
        build(corpus, center_dataset=1)
    with pytest.raises(OverflowError):
        build(corpus, hnsw_m=-1)
    with pytest.raises(TypeError):
        Orvanel.build("a", "b")
    with pytest.raises(TypeError, match="pathlib|str|argument 'vectors_path'"):
        import pathlib
        Orvanel.build(pathlib.Path("a"), "b", "c")


@pytest.mark.parametrize("option, message", [
    (dict(tac_n_iter=0), "tac_n_iter must be at least 1"),
    (dict(total_centroids=0), "total_centroids must be at least 1"),
    (dict(pq_n_iter=0), "pq_n_iter must be at least 1"),
    (dict(hnsw_m=1), "hnsw_m must be between 2 and 2147483648, got 1"),
])
def test_options_that_cannot_build_are_refused_first(corpus, option, message, capfd):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build(corpus, **option)
    assert capfd.readouterr().out == ""
    # The documented checks and warnings still come first.
    vectors, token_ids, doclens = corpus
    with pytest.raises(ValueError, match=r"^Corpus has only 255 token\(s\)"):
        build((vectors[:255], token_ids[:255], np.array([255], np.int32)), **option)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            build(corpus, pq_subspaces=12, **option)


# On 32-dimensional vectors: below 8, not a divisor of 32, above 32.
@pytest.mark.parametrize("requested", [0, 4, 12, 64])
def test_subspace_warning(corpus, requested, capfd):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fallback = build(corpus, pq_subspaces=requested)
        build(corpus, pq_subspaces=32)
    # Below 8 no dimension allows the value, and the warning comes before the dimension is
    # known; otherwise it names the dimension.
    dimension = " (32)" if requested >= 8 else ""
    assert [str(w.message) for w in caught] == [
        f"pq_subspaces={requested} requested but M must be at least 8 and divide the vector "
        f"dimension{dimension}; proceeding with M=32.  Results will reflect M=32, not "
        f"M={requested}."]
    assert caught[0].category is UserWarning
    for a, b in zip(embeddings(fallback), embeddings(build(corpus))):
        np.testing.assert_array_equal(a, b)

    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            build(corpus, pq_subspaces=requested)
    assert capfd.readouterr().out == ""


def test_subspace_warning_order_with_files(corpus, tmp_path):
    # A value no dimension allows warns before the files are read, as it always has; one that
    # only this corpus's dimension refuses warns once the files are read.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^pq_subspaces=4 requested"):
            Orvanel.build("missing.npy", "b.npy", "c.npy", pq_subspaces=4)
        with pytest.raises(OSError):
            Orvanel.build("missing.npy", "b.npy", "c.npy", pq_subspaces=12)
        paths = write_corpus(tmp_path, *corpus)
        for method, extra in ((Orvanel.build, ()), (Orvanel.build_from_tac, ("x", "y"))):
            with pytest.raises(UserWarning, match="^pq_subspaces=12 requested"):
                method(*paths, *extra, pq_subspaces=12)


def test_saturation_warning(corpus, capfd):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        index = build(corpus, total_centroids=100000)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith("total_centroids=100000 exceeds the saturation point (")
    cap = int(message.split("(")[1].split(")")[0])
    assert message.endswith(
        f"Capping to {cap}. Extra centroids beyond this point would be empty.")
    assert 2 <= index.n_centroids <= cap

    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            build(corpus, total_centroids=100000)
    assert capfd.readouterr().out == ""


def test_warning_hook_cannot_change_the_corpus(corpus, capfd):
    # The saturation warning runs Python code in the middle of the build: the index must come
    # from the arrays as they were passed, whatever the hook does to them.
    vectors, token_ids, doclens = corpus
    # Two token types, so that TAC clusters per type (six would fall back to global k-means).
    ids = (token_ids % 2).astype(np.uint32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = embeddings(build((vectors, ids.copy(), doclens), total_centroids=100000))

    def clobber(*args, **kwargs):
        ids[:] = 0

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = clobber
        index = Orvanel.build_from_arrays(vectors.view(np.uint16), ids, doclens,
                                          total_centroids=100000, **FAST)
    assert not ids.any()  # the hook ran
    for a, b in zip(embeddings(index), expected):
        np.testing.assert_array_equal(a, b)


def test_build_from_tac(corpus, tmp_path, capfd):
    vectors, token_ids, doclens = corpus
    paths = write_corpus(tmp_path, *corpus)
    # One centroid per token type: the type's mean.
    centroids = np.stack([vectors[token_ids == t].astype(np.float32).mean(axis=0)
                          for t in range(6)])
    centroids_path, assignments_path = str(tmp_path / "c.npy"), str(tmp_path / "a.npy")
    np.save(centroids_path, centroids)
    np.save(assignments_path, token_ids.astype(np.int64))

    index = Orvanel.build_from_tac(*paths, centroids_path, assignments_path, hnsw_m=8,
                                   ef_construction=32, pq_n_iter=3)
    out = capfd.readouterr().out
    assert out.splitlines()[0] == (
        f"[Orvanel::build_index_from_tac] 60 docs, {len(token_ids)} tokens, dim=32, 6 centroids")
    assert "Token-Aware Clustering" not in out
    assert (index.len, index.n_centroids) == (60, 6)
    approx = np.concatenate(embeddings(index))
    assert np.abs(approx - vectors.astype(np.float32)).mean() < 0.1

    for keyword in ("total_centroids", "tac_n_iter", "tac_micro_threshold",
                    "tac_small_threshold", "center_dataset"):
        with pytest.raises(TypeError):
            Orvanel.build_from_tac(*paths, centroids_path, assignments_path, **{keyword: None})

    bad = str(tmp_path / "bad.npy")
    cases = [
        (token_ids[:-1].astype(np.int64), centroids,
         f"assignments length {len(token_ids) - 1} != n_tokens {len(token_ids)}"),
        (np.where(np.arange(len(token_ids)) == 5, 6, token_ids).astype(np.int64), centroids,
         "assignments[5] = 6 is not a centroid id (there are 6 centroids)"),
        (token_ids.astype(np.int64), centroids[:, :16].copy(),
         "centroids have 16 columns, but the vectors have dim=32"),
    ]
    for assignments, table, message in cases:
        np.save(bad, assignments)
        np.save(centroids_path, table)
        with pytest.raises(ValueError) as error:
            Orvanel.build_from_tac(*paths, centroids_path, bad)
        assert message in str(error.value)
    assert "Step 2" not in capfd.readouterr().out


def test_vector_file_without_rows_but_too_wide(corpus, tmp_path, capfd):
    # No rows, so no size check stops the width, which would become the dimension of every
    # array made from the vectors (Tac.train used to succeed, leaving centroids of that width).
    paths = write_corpus(tmp_path, *corpus)
    header = b"{'descr': '<f2', 'fortran_order': False, 'shape': (0, 4611686018427387904), }"
    header += b" " * (63 - (10 + len(header)) % 64) + b"\n"
    with open(paths[0], "wb") as out:
        out.write(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header)
    message = (r"^npy shape too large: rows of 4611686018427387904 columns cannot be held in "
               r"memory$")
    with pytest.raises(ValueError, match=message):
        Orvanel.build(*paths, **FAST)
    np.save(paths[1], np.zeros(0, np.uint32))
    with pytest.raises(ValueError, match=message):
        orvanel.Tac().train(paths[0], paths[1])


def test_non_finite_inputs_are_refused_before_training(corpus, tmp_path, capfd):
    # NaN or infinite inputs used to reach k-means and end in the internal fault after all the
    # training work; they are the caller's error, named by their first row.
    vectors, token_ids, doclens = corpus

    def spoilt(array, *changes):
        array = array.copy()
        for row, column, value in changes:
            array[row, column] = value
        return array

    good = write_corpus(tmp_path, *corpus)
    bad_dir = tmp_path / "bad"
    bad_dir.mkdir()
    bad = write_corpus(bad_dir, spoilt(vectors, (300, 1, np.nan), (120, 30, -np.inf)), token_ids,
                       doclens)
    centroids = np.stack([vectors[token_ids == t].astype(np.float32).mean(axis=0)
                          for t in range(6)])
    centroids_path, assignments_path = str(tmp_path / "c.npy"), str(tmp_path / "a.npy")
    np.save(assignments_path, token_ids.astype(np.int64))
    np.save(centroids_path, centroids)

    def from_tac(paths, table):
        np.save(centroids_path, table)
        return Orvanel.build_from_tac(*paths, centroids_path, assignments_path)

    vectors_message = "vectors[{}, {}] is {}; every vector value must be finite"
    centroids_message = ("centroids[{}, {}] is {}; every centroid value must be finite, and "
                         "within float16's range of +-65504")
    cases = [
        (lambda: build((spoilt(vectors, (100, 3, np.nan)), token_ids, doclens)),
         vectors_message.format(100, 3, "nan")),
        (lambda: build((spoilt(vectors, (7, 0, np.inf)), token_ids, doclens),
                       center_dataset=False),
         vectors_message.format(7, 0, "inf")),
        (lambda: Orvanel.build(*bad, **FAST), vectors_message.format(120, 30, "-inf")),
        (lambda: from_tac(bad, centroids), vectors_message.format(120, 30, "-inf")),
        (lambda: from_tac(good, spoilt(centroids, (4, 2, np.nan))),
         centroids_message.format(4, 2, "nan")),
        # Finite as float32, but beyond float16's range once narrowed.
        (lambda: from_tac(good, spoilt(centroids, (0, 31, -1e38))),
         centroids_message.format(0, 31, "-inf")),
        (lambda: orvanel.Tac().train(bad[0], bad[1]), vectors_message.format(120, 30, "-inf")),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message
    assert "Step 2" not in capfd.readouterr().out
