"""An index split into shards, each a file served by a Ray actor.

A corpus too large for one process (or one machine) is split into shards of whole documents.
Every shard is an ordinary orvanel index file; :class:`ShardedIndex` builds them with Ray tasks
and serves them with one Ray actor per file. A query goes to every shard, each returns its own
top k, and the k best of those are the result: the merge is exact, so a sharded search returns
what one index holding the shards' scores would.

Document ids are global: the documents of shard 0 come first, then those of shard 1, and so on,
in the order the shards were given; a document's id is its shard's base (the number of documents
before that shard) plus its id within the shard.

Needs Ray (``pip install orvanel[ray]``) and a running Ray cluster: ``ray.init()`` for one
machine, ``ray.init(address=...)`` to join a cluster. The shard files must be readable at the
same path on every node that may run a shard (shared storage).
"""

import os

import numpy as np
import ray

from . import Orvanel

__all__ = ["ShardedIndex", "ShardUnavailableError"]

# The id of an empty result slot, as Orvanel pads results.
MISSING_ID = 4294967295


class ShardUnavailableError(RuntimeError):
    """A query could not reach one of the shards: its actor died, is restarting or did not
    answer in time. The message names the shard and its file."""


def _build_shard(shard, path, build_options):
    """A Ray task: builds one shard's index and saves it at `path`; returns its document count."""
    if all(isinstance(part, (str, os.PathLike)) for part in shard):
        index = Orvanel.build(*(os.fspath(part) for part in shard), **build_options)
    else:
        index = Orvanel.build_from_arrays(*shard, **build_options)
    index.save(path)
    return index.len


class _ShardServer:
    """A Ray actor serving one shard file. Orvanel objects belong to the thread that creates
    them, and Ray may run an actor's calls on any of its threads, so the index is loaded and
    used on one thread of the actor's own."""

    def __init__(self, path, mmap):
        from concurrent.futures import ThreadPoolExecutor

        self._thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvanel-shard")
        self._index = self._thread.submit(Orvanel.load, path, mmap=mmap).result()

    def _run(self, call, *args, **kwargs):
        return self._thread.submit(call, *args, **kwargs).result()

    def describe(self):
        def facts(index):
            return {"len": index.len, "dim": index.dim, "n_tokens": index.n_tokens,
                    "n_centroids": index.n_centroids, "pid": os.getpid()}

        return self._run(facts, self._index)

    def search(self, query, k, options):
        return self._run(lambda: self._index.search(query, k, **options))

    def batch_search(self, tokens, n_queries, k, options):
        return self._run(lambda: self._index.batch_search(tokens, n_queries, k, **options))


def _merge(results, bases, k):
    """The k best of the shards' results, ids made global. `results` holds one (scores, ids) pair
    per shard, each of shape [..., k]; the order is Orvanel's: higher score first, equal scores
    by the smaller id, NaN after every number, empty slots last."""
    scores = np.concatenate([s for s, _ in results], axis=-1)
    local = np.concatenate([i for _, i in results], axis=-1)
    offsets = np.concatenate([np.full(i.shape[-1:], base, dtype=np.uint64)
                              for (_, i), base in zip(results, bases)])
    empty = local == MISSING_ID
    ids = np.where(empty, np.uint64(MISSING_ID), local.astype(np.uint64) + offsets)
    nan = np.isnan(scores)
    # lexsort: the last key is the primary one.
    order = np.lexsort((ids, -np.where(nan, 0, scores), nan, empty), axis=-1)[..., :k]
    scores = np.take_along_axis(scores, order, axis=-1)
    ids = np.take_along_axis(ids, order, axis=-1).astype(results[0][1].dtype)
    return scores, ids


def _refusal(error):
    """What a shard's index raised in a Ray task that refused its call (a bad argument): the
    same exception as Orvanel raises, with its message; the Ray error when it carries none."""
    cause = getattr(error, "cause", None)
    return cause if isinstance(cause, Exception) else error


def _gather(pending, paths, timeout):
    """The shards' answers, in shard order; a shard that cannot answer fails the call."""
    answers = []
    for number, ref in enumerate(pending):
        try:
            answers.append(ray.get(ref, timeout=timeout))
        except ray.exceptions.RayTaskError as error:
            raise _refusal(error) from None
        except (ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError,
                ray.exceptions.ObjectLostError) as error:
            raise ShardUnavailableError(
                f"shard {number} ({paths[number]}) cannot be reached: "
                f"{type(error).__name__}") from error
    return answers


def _shard_subsets(subset, bases, lens):
    """A `subset` of global document ids or a boolean mask over all documents, cut into one
    subset of local ids (or mask) per shard."""
    total = sum(lens)
    array = np.asarray(subset)
    if array.dtype == np.bool_:
        if array.ndim != 1 or len(array) != total:
            raise ValueError(f"subset mask has shape {array.shape}, but the index has {total} "
                             "documents")
        return [array[base:base + n] for base, n in zip(bases, lens)]
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"subset must be document ids or a boolean mask, not an array of dtype "
                        f"{array.dtype}")
    ids = array.reshape(-1)
    outside = (ids < 0) | (ids >= total) if ids.dtype.kind == "i" else ids >= total
    if outside.any():
        raise ValueError(f"subset id {ids[outside][0]} is out of range (index has {total} "
                         "documents)")
    ids = ids.astype(np.int64)
    return [ids[(ids >= base) & (ids < base + n)] - base for base, n in zip(bases, lens)]


class ShardedIndex:
    """Shard files served by Ray actors; searched like one :class:`orvanel.Orvanel`.

    Create it with :meth:`build` or :meth:`open`, never directly.
    """

    def __init__(self, paths, actors, infos, timeout):
        self._paths = list(paths)
        self._actors = actors
        self._timeout = timeout
        lens = [info["len"] for info in infos]
        self._bases = [int(b) for b in np.concatenate([[0], np.cumsum(lens[:-1])])] if lens else []
        self._infos = infos

    @classmethod
    def build(cls, shards, directory, *, mmap=False, task_options=None, timeout=None,
              **build_options):
        """Builds one index per shard, each in a Ray task, saves them in `directory` as
        shard-00000.orvanel, shard-00001.orvanel, ... and returns them opened.

        shards: a sequence, one entry per shard: the three .npy paths of `Orvanel.build`
        (vectors, token_ids, doclens) or the three arrays of `Orvanel.build_from_arrays`.
        build_options: keyword arguments of those methods, the same for every shard.
        mmap: how the shards are opened (see `open`).
        task_options: passed to the build tasks' `.options()` (num_cpus, resources, ...).
        timeout: seconds to wait for all the builds, and then for each shard to load (see
        `open`), before failing with ShardUnavailableError; None waits as long as it takes.
        Ray keeps a task waiting while no worker can start (a worker that crashes at start-up,
        a resource no node has), so without a timeout such a build waits for ever.
        """
        shards = list(shards)
        if not shards:
            raise ValueError("shards must hold at least one shard")
        for number, shard in enumerate(shards):
            if len(shard) != 3:
                raise ValueError(f"shard {number} must be (vectors, token_ids, doclens), "
                                 f"got {len(shard)} items")
        os.makedirs(directory, exist_ok=True)
        paths = [os.path.join(os.fspath(directory), f"shard-{number:05d}.orvanel")
                 for number in range(len(shards))]
        task = ray.remote(_build_shard).options(**(task_options or {}))
        pending = [task.remote(tuple(shard), path, build_options)
                   for shard, path in zip(shards, paths)]
        try:
            ray.get(pending, timeout=timeout)
        except ray.exceptions.GetTimeoutError:
            unfinished = ray.wait(pending, num_returns=len(pending), timeout=0)[1]
            number = pending.index(unfinished[0]) if unfinished else 0
            for ref in unfinished:
                ray.cancel(ref, force=True)
            raise ShardUnavailableError(
                f"shard {number} ({paths[number]}) was not built within {timeout} s") from None
        except ray.exceptions.RayTaskError as error:
            raise _refusal(error) from None
        return cls.open(paths, mmap=mmap, timeout=timeout)

    @classmethod
    def open(cls, paths, *, mmap=False, timeout=None, actor_options=None):
        """Starts one Ray actor per shard file, which loads it (mapped with mmap=True, see
        `Orvanel.load`), and returns the index once every shard is loaded.

        Shards are numbered and their documents follow each other in the order of `paths`.
        An actor that dies is restarted by Ray and loads its file again; a query meanwhile
        fails with ShardUnavailableError.
        timeout: seconds a query waits for each shard before failing with ShardUnavailableError;
        None waits as long as it takes.
        actor_options: passed to the actors' `.options()` (num_cpus, resources, scheduling
        strategy, ...) to place them on a real cluster.
        """
        paths = [os.path.abspath(os.fspath(path)) for path in paths]
        if not paths:
            raise ValueError("paths must name at least one shard file")
        options = {"max_restarts": -1, "max_task_retries": 0, **(actor_options or {})}
        server = ray.remote(_ShardServer)
        actors = [server.options(**options).remote(path, mmap) for path in paths]
        try:
            infos = _gather([actor.describe.remote() for actor in actors], paths, timeout)
            dims = {info["dim"] for info in infos}
            if len(dims) > 1:
                raise ValueError(f"the shards have different dimensions: {sorted(dims)}")
            if sum(info["len"] for info in infos) >= MISSING_ID:
                raise ValueError(f"the shards hold more than {MISSING_ID - 1} documents together")
        except BaseException:
            for actor in actors:
                ray.kill(actor, no_restart=True)
            raise
        return cls(paths, actors, infos, timeout)

    def _gather(self, pending):
        return _gather(pending, self._paths, self._timeout)

    def _options_per_shard(self, options):
        """The keyword arguments for each shard: a `subset` of global ids becomes each shard's
        own local ids."""
        if options.get("subset") is None:
            return [options] * len(self._actors)
        lens = [info["len"] for info in self._infos]
        return [{**options, "subset": subset}
                for subset in _shard_subsets(options["subset"], self._bases, lens)]

    def search(self, query, k=10, **options):
        """Searches every shard with `Orvanel.search` (same arguments; `subset` holds global
        ids) and returns the k best: (scores float32 [k], ids uint32 [k]), padded as Orvanel
        pads."""
        query_ref = ray.put(query)
        pending = [actor.search.remote(query_ref, k, shard_options)
                   for actor, shard_options in zip(self._actors, self._options_per_shard(options))]
        return _merge(self._gather(pending), self._bases, k)

    def batch_search(self, tokens, n_queries, k=10, **options):
        """`Orvanel.batch_search` (same arguments; `subset` holds global ids) on every shard,
        merged per query: (scores float32 [n_queries, k], ids uint32 [n_queries, k])."""
        tokens_ref = ray.put(tokens)
        pending = [actor.batch_search.remote(tokens_ref, n_queries, k, shard_options)
                   for actor, shard_options in zip(self._actors, self._options_per_shard(options))]
        return _merge(self._gather(pending), self._bases, k)

    def close(self):
        """Ends the shard actors."""
        for actor in self._actors:
            ray.kill(actor, no_restart=True)
        self._actors = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def paths(self):
        """The shard files, in shard order."""
        return list(self._paths)

    @property
    def bases(self):
        """The global id of each shard's first document."""
        return list(self._bases)

    @property
    def actors(self):
        """The shard actors (Ray actor handles), in shard order."""
        return list(self._actors)

    @property
    def len(self):
        """Number of indexed documents, over all shards."""
        return sum(info["len"] for info in self._infos)

    @property
    def dim(self):
        """Token vector dimensionality."""
        return self._infos[0]["dim"]

    @property
    def n_tokens(self):
        """Total number of tokens, over all shards."""
        return sum(info["n_tokens"] for info in self._infos)

    def __repr__(self):
        return f"<ShardedIndex: {len(self._paths)} shards, {self.len} docs, dim={self.dim}>"
