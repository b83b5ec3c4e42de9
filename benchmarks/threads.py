#!/usr/bin/env python3
"""Threads benchmark: one index for every thread, searched by several Python threads at once.

On the synthetic corpus of benchmarks/corpus.py (5,000 documents by default) with queries of 32
tokens drawn near documents:

- one index made by Orvanel.load(path, any_thread=True), searched by 1, 2 and 4 threads that each
  call `search` with one query per call (the way a web service's thread pool uses it): queries
  per second for each thread count, and the ratio to one thread. Every thread answers its share
  of the same queries, and every answer is checked against the serial one.
- the cost of `search_many` (a list of query arrays) over `batch_search` (the same queries already
  concatenated, with offsets), both on the calling thread alone (num_threads=1) and on the shared
  pool: the ratio of their times.

Each figure is the best of --repeats runs, the settings interleaved within a run, so that other
work on the machine disturbs them alike. The cores the process kept busy are printed beside each
figure, and a control (threads hashing, sharing no lock) shows how many cores the machine left
for it: on a busy machine threads can only scale as far as that. Targets: 2 threads >= 1.7 x one thread on 2 cores,
4 threads no slower than 2, search_many at most 3 % slower than batch_search.

    cmake -S . -B build/dev -G Ninja -DORVANEL_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=Release
    cmake --build build/dev
    PYTHONPATH=build/dev python3 benchmarks/threads.py [--data-dir /tmp/orvanel-threads]
        [--n-docs 5000] [--queries 400] [--repeats 5]
"""
import argparse
import hashlib
import os
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

QUERY_TOKENS = 32
THREAD_COUNTS = (1, 2, 4)


def load_index(directory, n_docs):
    from orvanel import Orvanel

    path = os.path.join(directory, f"index_{n_docs}.orvanel")
    if not os.path.exists(path):
        os.makedirs(directory, exist_ok=True)
        print(f"building an index of {n_docs} documents (once; it is cached)...", flush=True)
        vectors, token_ids, doclens = corpus.make_corpus(n_docs)
        start = time.perf_counter()
        index = Orvanel.build_from_arrays(vectors, token_ids, doclens, quiet=True)
        print(f"  built in {time.perf_counter() - start:.0f} s", flush=True)
        index.save(path)
    return Orvanel.load(path, any_thread=True)


def threaded_qps(index, queries, n_threads, expected):
    """Queries per second of n_threads threads searching their shares of `queries`, and the
    cores this process kept busy meanwhile (its CPU time over the wall time): on a machine that
    other work keeps busy, fewer cores than threads shows that the threads waited for a core,
    not for each other."""
    shares = [list(range(t, len(queries), n_threads)) for t in range(n_threads)]
    answers = [None] * len(queries)
    start_line = threading.Barrier(n_threads + 1)

    def work(share):
        start_line.wait()
        for i in share:
            answers[i] = index.search(queries[i], k=10)[1]

    threads = [threading.Thread(target=work, args=(share,)) for share in shares]
    for thread in threads:
        thread.start()
    start_line.wait()
    start, cpu_start = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.join()
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    for got, want in zip(answers, expected):
        if not np.array_equal(got, want):
            sys.exit(f"{n_threads} threads answered differently from one")
    return len(queries) / elapsed, cpu / elapsed


def control_cores(n_threads, seconds=1.0):
    """The cores this process got while n_threads threads hashed without any shared lock
    (hashlib releases the interpreter lock on large inputs): what the machine leaves for it."""
    data = b"\0" * (8 << 20)
    stop = time.perf_counter() + seconds

    def work():
        while time.perf_counter() < stop:
            hashlib.sha256(data).digest()

    threads = [threading.Thread(target=work) for _ in range(n_threads)]
    start, cpu_start = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return (time.process_time() - cpu_start) / (time.perf_counter() - start)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-threads"))
    parser.add_argument("--n-docs", type=int, default=5000)
    parser.add_argument("--queries", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    index = load_index(args.data_dir, args.n_docs)
    queries, _ = corpus.make_queries(args.queries, args.n_docs, query_min_len=QUERY_TOKENS,
                                     query_max_len=QUERY_TOKENS)
    queries = [np.ascontiguousarray(q, dtype=np.float32) for q in queries]
    tokens, offsets = corpus.flatten_queries(queries)
    print(f"{index!r}; {len(queries)} queries of {QUERY_TOKENS} tokens; "
          f"{os.cpu_count()} cores; best of {args.repeats} runs", flush=True)

    expected = [index.search(q, k=10)[1] for q in queries]  # also warms the scratch pools
    best = {n: 0.0 for n in THREAD_COUNTS}
    cores = {n: 0.0 for n in THREAD_COUNTS}
    for _ in range(args.repeats):
        for n in THREAD_COUNTS:
            qps, busy = threaded_qps(index, queries, n, expected)
            if qps > best[n]:
                best[n], cores[n] = qps, busy
    print("\nthreads calling search (one query per call), one index for every thread:")
    for n in THREAD_COUNTS:
        print(f"  {n} thread{'s' if n > 1 else ' '}  {best[n]:8.1f} QPS  "
              f"{best[n] / best[1]:5.2f} x one thread  ({cores[n]:.2f} cores busy, "
              f"{cores[n] / best[n] * 1e3:.2f} CPU ms per query)")
    print(f"  control: {control_cores(2):.2f} cores busy for 2 threads that share no lock "
          "(below 2, other work on the machine holds the cores back)")
    two, four = best[2] / best[1], best[4] / best[2]
    print(f"  2 threads / 1: {two:.2f} (target >= 1.70: {'met' if two >= 1.7 else 'missed'}); "
          f"4 threads / 2: {four:.2f} (target >= 1.00: {'met' if four >= 1.0 else 'missed'})")

    print("\nsearch_many (list of arrays) against batch_search (concatenated, with offsets):")
    for num_threads in (1, 0):
        batch = lambda: index.batch_search(tokens, len(queries), 10, offsets=offsets,  # noqa
                                           num_threads=num_threads)
        many = lambda: index.search_many(queries, 10, num_threads=num_threads)  # noqa
        for a, b in zip(batch(), many()):
            if not np.array_equal(a, b):
                sys.exit("search_many answered differently from batch_search")
        times = {"batch": float("inf"), "many": float("inf")}
        for _ in range(args.repeats):
            times["batch"] = min(times["batch"], timed(batch))
            times["many"] = min(times["many"], timed(many))
        ratio = times["many"] / times["batch"]
        print(f"  num_threads={num_threads}: batch_search {times['batch'] * 1e3:7.1f} ms, "
              f"search_many {times['many'] * 1e3:7.1f} ms, ratio {ratio:.3f} "
              f"(target <= 1.03: {'met' if ratio <= 1.03 else 'missed'})")


if __name__ == "__main__":
    main()
