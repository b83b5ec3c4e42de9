"""An orvanel index for PyLate's retrievers.

:class:`OrvanelIndex` follows the convention of PyLate's own indexes (``pylate.indexes.PLAID``
and the others): it is an end-to-end index, so ``pylate.retrieve.ColBERT`` hands it the queries
and takes its ranked results as they are::

    from pylate import models, retrieve
    from orvanel.pylate import OrvanelIndex

    index = OrvanelIndex(index_folder="indexes", index_name="docs", override=True)
    index.add_documents(documents_ids=ids, documents_embeddings=model.encode(texts,
                                                                               is_query=False))
    retriever = retrieve.ColBERT(index=index)
    results = retriever.retrieve(queries_embeddings=model.encode(queries, is_query=True), k=10)

It stores an :class:`orvanel.Collection` in ``index_folder/index_name`` and commits it after
every change, as PyLate's indexes persist theirs. Neither PyLate nor torch is imported here:
embeddings may be NumPy arrays or torch tensors.
"""

from __future__ import annotations

import os
import shutil
from collections.abc import Sequence
from typing import Any

import numpy as np

from .collection import Collection, Id, _as_id_list

__all__ = ["OrvanelIndex"]


class OrvanelIndex:
    """An orvanel collection behind PyLate's index interface.

    Parameters
    ----------
    index_folder
        The folder where the index is stored.
    index_name
        The name of the index: its files live in ``index_folder/index_name``. An existing
        index there is opened (its build options are those it was created with).
    override
        Whether to delete an existing index of that name first.
    search_options
        Keyword options of every search (``k_centroids``, ``k_docs_to_score``, ...; see
        ``Orvanel.batch_search``).
    mmap
        Whether an existing index is read in place (``Orvanel.load(..., mmap=True)``).
    **build_options
        Options of ``Orvanel.build_from_arrays`` (``pq_subspaces=64``, ...), used by every
        build of a new index.
    """

    is_end_to_end_index = True

    def __init__(self, index_folder: str = "indexes", index_name: str = "orvanel",
                 override: bool = False, *, search_options: dict[str, Any] | None = None,
                 mmap: bool = True, **build_options: Any) -> None:
        self.index_folder = index_folder
        self.index_name = index_name
        self.index_path = os.path.join(index_folder, index_name)
        self.search_options = dict(search_options or {})
        if override and os.path.exists(self.index_path):
            shutil.rmtree(self.index_path)
        if os.path.exists(os.path.join(self.index_path, "MANIFEST.json")):
            self.collection = Collection.open(self.index_path, mmap=mmap)
        else:
            self.collection = Collection.create(self.index_path, **build_options)

    def add_documents(self, documents_ids: Id | Sequence[Id], documents_embeddings: Any,
                      **kwargs: Any) -> OrvanelIndex:
        """Adds documents and commits them. `documents_ids`: one id or a list (str or int);
        `documents_embeddings`: one ``[n_tokens, dim]`` array or tensor per document.
        ``token_ids=`` (one integer array per document, e.g. the tokenizer's ids) lets the
        index group tokens by type; other keyword arguments (``batch_size``) are accepted and
        ignored, as by PyLate's PLAID index."""
        if isinstance(documents_ids, (str, int)):
            documents_ids = [documents_ids]
        if getattr(documents_embeddings, "ndim", None) == 2:  # one document's array or tensor
            documents_embeddings = [documents_embeddings]
        self.collection.add(documents_ids, documents_embeddings,
                            token_ids=kwargs.get("token_ids"))
        self.collection.commit()
        return self

    def remove_documents(self, documents_ids: Sequence[Id]) -> OrvanelIndex:
        """Removes documents and commits; ids not in the index are skipped, as PyLate's
        indexes skip them."""
        present = [i for i in _as_id_list(documents_ids, "documents_ids")
                   if i in self.collection]
        self.collection.remove(present)
        self.collection.commit()
        return self

    def __call__(self, queries_embeddings: Any, k: int = 10,
                 subset: Sequence[Sequence[Id]] | Sequence[Id] | None = None,
                 ) -> list[list[dict[str, Any]]]:
        """Searches: `queries_embeddings` is a list of ``[n_tokens, dim]`` arrays or tensors,
        one ``[n_queries, n_tokens, dim]`` array or tensor, or one ``[n_tokens, dim]`` query.
        `subset`: ids the results may hold, one list for every query or one list per query
        (unknown ids are skipped). Returns per query a list of ``{"id": ..., "score": ...}``,
        best first, at most `k` long."""
        if (isinstance(queries_embeddings, np.ndarray)
                or type(queries_embeddings).__module__.startswith("torch")):
            if queries_embeddings.ndim == 2:
                queries_embeddings = [queries_embeddings]
            else:
                queries_embeddings = list(queries_embeddings)
        queries = list(queries_embeddings)
        if not queries:
            return []
        if subset is None or (len(subset) > 0 and not isinstance(subset[0], (list, tuple))):
            common = None if subset is None else self._known(subset)
            if common is not None and not common:
                return [[] for _ in queries]
            hits = self.collection.search(queries, k, subset=common, **self.search_options)
            return [h.results() for h in hits]
        if len(subset) != len(queries):
            raise ValueError(f"{len(queries)} queries but {len(subset)} subsets")
        results: list[list[dict[str, Any]]] = []
        for query, ids in zip(queries, subset):
            known = self._known(ids)
            if not known:
                results.append([])
                continue
            hit = self.collection.search([query], k, subset=known, **self.search_options)[0]
            results.append(hit.results())
        return results

    def get_documents_embeddings(self, documents_ids: Sequence[Sequence[Id]],
                                 ) -> list[list[np.ndarray]]:
        """The stored embeddings (float32 ``[n_tokens, dim]``) of each group of ids, nested as
        given. An unknown id raises ValueError."""
        return [self.collection.embeddings(group) for group in documents_ids]

    def _known(self, ids: Any) -> list[Id]:
        return [i for i in _as_id_list(ids, "subset") if i in self.collection]

    def __repr__(self) -> str:
        return f"OrvanelIndex({self.index_path!r}, {len(self.collection)} documents)"
