"""Writes the index files of the format before the checksum trailer, with the answers they gave.

Run once, by the code that wrote that format, from tests/python with the build on PYTHONPATH:
    python3 data/make_previous_format.py
It made previous_centred.idx (centred, with token norms) and previous_plain.idx (neither), and
previous_answers.npz; test_index_file.py holds every later build to them.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvanel import Orvanel  # noqa: E402
from synthetic import FAST, make_corpus  # noqa: E402

KINDS = {"centred": dict(center_dataset=True, normalize=True),
         "plain": dict(center_dataset=False, normalize=False)}


def queries():
    vectors, _, _ = make_corpus(n_docs=8, dim=32, n_types=4, seed=11)
    return np.ascontiguousarray(vectors[:40].astype(np.float32))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    vectors, token_ids, doclens = make_corpus(n_docs=30, dim=32, n_types=4, seed=4)
    answers = {}
    q = queries()
    for kind, options in KINDS.items():
        index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                          **{**FAST, **options})
        path = os.path.join(here, f"previous_{kind}.idx")
        index.save(path)
        index = Orvanel.load(path)
        scores, ids = index.batch_search(q, 4, 7, offsets=np.array([0, 5, 17, 30, 40], np.uint64),
                                         alpha=None)
        answers[f"{kind}_scores"], answers[f"{kind}_ids"] = scores, ids
        answers[f"{kind}_doc3"] = index.get_document_embeddings(3)
    np.savez(os.path.join(here, "previous_answers.npz"), **answers)


if __name__ == "__main__":
    main()
