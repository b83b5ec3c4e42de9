"""The arrays people have: float16 vectors are taken as their bits, and every refused array gets
a message that keeps its documented text and says what to pass instead."""

import re

import numpy as np
import pytest

import orvanel
from orvanel import Orvanel
from synthetic import FAST, make_corpus


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=40, dim=32, seed=5)


@pytest.fixture(scope="module")
def index(corpus):
    vectors, token_ids, doclens = corpus
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST)


def test_float16_vectors_build_the_same_index_as_their_bits(corpus, index, tmp_path, capfd):
    vectors, token_ids, doclens = corpus
    assert vectors.dtype == np.float16
    from_f16 = Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST)
    index.save(str(tmp_path / "bits"))
    from_f16.save(str(tmp_path / "f16"))
    assert (tmp_path / "bits").read_bytes() == (tmp_path / "f16").read_bytes()


def cases(corpus, index):
    vectors, token_ids, doclens = corpus
    bits = vectors.view(np.uint16)
    query = vectors[:5].astype(np.float32)
    tokens = np.concatenate([query, query])
    unaligned = np.zeros(query.size * 4 + 1, np.uint8)[1:].view(np.float32).reshape(query.shape)
    unaligned[:] = query

    def build(v=bits, t=token_ids, d=doclens):
        return Orvanel.build_from_arrays(v, t, d, **FAST)

    # (call taking the refused array, the array, error type, message: the documented text, then
    # the advice)
    return [
        (lambda x: build(v=x), vectors.astype(np.float32), TypeError,
         "argument 'vectors': 2-dimensional array of dtype float32 cannot be converted to a "
         "2-dimensional uint16 array; use vectors.astype(np.float16)"),
        (lambda x: build(v=x), bits.view(np.int16), TypeError,
         "argument 'vectors': 2-dimensional array of dtype int16 cannot be converted to a "
         "2-dimensional uint16 array; pass vectors.view(np.uint16)"),
        (lambda x: build(v=x), vectors.astype(">f2"), TypeError,
         "argument 'vectors': 2-dimensional array of dtype >f2 cannot be converted to a "
         "2-dimensional uint16 array; use vectors.astype(np.float16)"),
        (lambda x: build(t=x), token_ids.astype(np.int64), TypeError,
         "argument 'token_ids': 1-dimensional array of dtype int64 cannot be converted to a "
         "1-dimensional uint32 array; use token_ids.astype(np.uint32)"),
        (lambda x: build(t=x), np.repeat(token_ids, 2)[::2], ValueError,
         "token_ids must be C-contiguous; call np.ascontiguousarray(token_ids) first"),
        (lambda x: build(d=x), doclens.astype(np.int64), TypeError,
         "argument 'doclens': 1-dimensional array of dtype int64 cannot be converted to a "
         "1-dimensional int32 array; use doclens.astype(np.int32)"),
        (lambda x: build(d=x), list(doclens), TypeError,
         "argument 'doclens': 'list' object cannot be converted to a 1-dimensional int32 array; "
         "use np.asarray(doclens, dtype=np.int32)"),
        (orvanel.auto_build_params, token_ids[:, None].astype(np.int64), TypeError,
         "argument 'token_ids': 2-dimensional array of dtype int64 cannot be converted to a "
         "1-dimensional uint32 array; use token_ids.ravel().astype(np.uint32)"),
        (orvanel.auto_build_params, token_ids[::2], ValueError,
         "token_ids must be C-contiguous; call np.ascontiguousarray(token_ids) first"),
        (index.search, query.astype(np.float64), TypeError,
         "argument 'query': 2-dimensional array of dtype float64 cannot be converted to a "
         "2-dimensional float32 array; use query.astype(np.float32)"),
        (index.search, query[0], TypeError,
         "argument 'query': 1-dimensional array of dtype float32 cannot be converted to a "
         "2-dimensional float32 array; use query.reshape(1, -1)"),
        (index.search, query[None], TypeError,
         "argument 'query': 3-dimensional array of dtype float32 cannot be converted to a "
         "2-dimensional float32 array; use query.reshape(-1, query.shape[-1])"),
        (index.search, unaligned, ValueError,
         "query could not be exposed as a slice; pass an aligned copy, query.copy()"),
        (lambda x: index.batch_search(x, 2), tokens.astype(np.float16), TypeError,
         "argument 'tokens': 2-dimensional array of dtype float16 cannot be converted to a "
         "2-dimensional float32 array; use tokens.astype(np.float32)"),
        # np.cumsum gives int64 offsets.
        (lambda x: index.batch_search(tokens, 2, offsets=x), np.cumsum([0, 5, 5]), TypeError,
         "argument 'offsets': 1-dimensional array of dtype int64 cannot be converted to a "
         "1-dimensional uint64 array; use offsets.astype(np.uint64)"),
        (lambda x: index.batch_search(tokens, 2, offsets=x),
         np.array([0, 0, 5, 0, 10], np.uint64)[::2], ValueError,
         "offsets must be C-contiguous; call np.ascontiguousarray(offsets) first"),
    ]


ADVICE = re.compile(r"; (?:use|pass an aligned copy,|pass|call) (.+?)(?: first)?$")


def test_refused_arrays_say_what_to_pass_and_that_works(corpus, index, capfd):
    for call, array, error, message in cases(corpus, index):
        with pytest.raises(error) as info:
            call(array)
        assert str(info.value) == message
        if error is TypeError:
            # The conversion error, kept as the cause, carries the advice too.
            assert message.endswith(str(info.value.__cause__))
        # Following the advice is accepted.
        name = re.match(r"(?:argument ')?(\w+)", message).group(1)
        call(eval(ADVICE.search(message).group(1), {"np": np, name: array}))
