#!/usr/bin/env python3
"""How build time, memory, index size, opening time and search speed grow with the corpus.

On synthetic corpora of benchmarks/corpus.py (dim 128, about 106 tokens per document) of the
given token counts (0.5M, 2M and 8M by default), each in fresh subprocesses:

- the build (`build_from_arrays`, automatic parameters): wall time and CPU time (all threads)
  of each step, from the progress lines the build writes on fd 1, timestamped as they arrive
  through a pipe (the CPU time is less disturbed by other work on a shared machine); peak RSS
  above the corpus arrays; the index file's size;
- opening the saved file (page cache warm): `load` and `load(mmap=True)`, each timed in fresh
  processes (best of --repeat), with the anonymous memory (RssAnon) the opening adds;
- search: single-thread QPS of `batch_search` (num_threads=1, default settings, 32-token
  queries);

then the growth exponent of every step between consecutive sizes (log of the time ratio over
log of the token ratio: 1 is linear). With --ray N, on the largest corpus it also compares one
index with N shards served by Ray actors on this machine (`orvanel.sharded`): build time (the
shards built by parallel Ray tasks), batch QPS with all threads, and recall@10 of both against
the exact late-interaction top 10 of --recall-queries queries.

Targets it reports: mapped open of the 2M-token index at most 0.5 x the time of `load` with
RssAnon after it at most 10 % of the file; N shards' build time at most one index's, their
batch QPS at least 0.8 x one index's with recall@10 at least one index's minus 0.01; no build
step growing faster than n^1.2 from 2M to 8M tokens.

A full run takes hours, so its parts can run as separate invocations that each print their own
figures and keep them in --work-dir: every size measured is saved there, and every invocation
ends with the growth exponents, targets and shard comparison of all saved results of the given
sizes. --prepare writes the corpora, the shards' inputs and the exact top 10 without timing
anything (run it at low priority beforehand); --ray-only runs just the shard comparison on the
largest size; --report prints the saved results.

    python3 benchmarks/scaling.py [--tokens 0.5e6 2e6 8e6] [--ray 2] [--work-dir DIR]
    python3 benchmarks/scaling.py --tokens 8e6 --ray 2 --ray-only      # shards alone
    python3 benchmarks/scaling.py --tokens 8e6 --recall                # one index, with recall
    python3 benchmarks/scaling.py --tokens 0.5e6 2e6 8e6 --ray 2 --report
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build as build_bench  # noqa: E402
import corpus  # noqa: E402
from measure import memory_kib  # noqa: E402
import search as search_bench  # noqa: E402

TOKENS_PER_DOC = 106  # the generator's average
RESULT_TAG = build_bench.RESULT_TAG

def emit(result):
    os.write(1, (RESULT_TAG + json.dumps(result) + "\n").encode())


def corpus_paths(directory):
    return [os.path.join(directory, n) for n in ("vectors.npy", "token_ids.npy", "doclens.npy")]


def queries_for(n_queries, n_docs):
    queries, _ = corpus.make_queries(n_queries, n_docs, query_min_len=search_bench.QUERY_TOKENS,
                                     query_max_len=search_bench.QUERY_TOKENS)
    return queries


def copied_arrays(path):
    """[(name, bytes)] of the large arrays a mapped open copies: those the format puts off the
    alignment of their element type (it has no padding; every graph level's tag byte and the
    token records shift what follows them). The graph's neighbour lists are read in place
    wherever they lie."""
    import mmap
    import struct

    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        at = 0

        def u64():
            nonlocal at
            at += 8
            return struct.unpack_from("<Q", data, at - 8)[0]

        def skip_u64s():
            nonlocal at
            n = u64()
            at += 8 * n

        copied = []

        def array(name, size, align):
            nonlocal at
            n = u64()
            if at % align:
                copied.append((name, n * size))
            at += n * size

        for level in range(u64()):
            array(f"graph level {level} neighbours", 4, 1)
            skip_u64s()
            at += 1
            if data[at - 1]:
                skip_u64s()
            at += 16
        skip_u64s()
        u64()
        array("centroids (f16)", 2, 2)
        at += 24
        array("inverted lists", 4, 4)
        skip_u64s()
        array("codes", 1, 1)
        skip_u64s()
        at += 16
        u64()
        array("centroids (f32)", 4, 4)
        return copied


# -- children -------------------------------------------------------------------------------------


def child_build(args):
    from orvanel import Orvanel

    vectors, token_ids, doclens = (np.load(p) for p in corpus_paths(args.corpus))
    rss_loaded = memory_kib("VmRSS")
    build_bench.reset_peak_rss()
    os.write(1, (build_bench.START_TAG + "\n").encode())
    start = time.perf_counter()
    index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens)
    seconds = time.perf_counter() - start
    os.write(1, (build_bench.END_TAG + "\n").encode())
    peak = memory_kib("VmHWM") - rss_loaded
    index.save(args.index)
    emit(dict(build_s=seconds, peak_above_arrays_kib=peak, n_docs=index.len,
              n_tokens=index.n_tokens, n_centroids=index.n_centroids,
              file_bytes=os.path.getsize(args.index)))


def child_open(args):
    from orvanel import Orvanel

    # NumPy's BLAS threads spin for a while after the import; let them settle first.
    time.sleep(0.5)
    anon = memory_kib("RssAnon")
    start = time.perf_counter()
    index = Orvanel.load(args.index, mmap=args.mmap)
    seconds = time.perf_counter() - start
    emit(dict(seconds=seconds, anon_kib=memory_kib("RssAnon") - anon,
              file_kib=memory_kib("RssFile"), len=index.len))


def child_search(args):
    from orvanel import Orvanel

    index = Orvanel.load(args.index)
    n_docs = index.len
    queries = queries_for(args.queries, n_docs)
    tokens, offsets = corpus.flatten_queries(queries)
    result = {}
    for threads, name in ((1, "qps_1_thread"), (0, "qps_all_threads")):
        search_bench.run_search(index, tokens[:offsets[4]], offsets[:5], 4, threads)  # warm
        ids, qps = search_bench.run_search(index, tokens, offsets, len(queries), threads)
        result[name] = qps
    if args.recall_queries:
        queries = queries_for(args.recall_queries, n_docs)
        tokens, offsets = corpus.flatten_queries(queries)
        ids, _ = search_bench.run_search(index, tokens, offsets, len(queries), 0)
        result["recall_at_10"] = recall_of(ids, queries, args.corpus)
    emit(result)


def exact_top10(queries, corpus_dir):
    cache = os.path.join(corpus_dir, f"exact-top10-{len(queries)}.npy")
    if os.path.exists(cache):
        return np.load(cache)
    vectors, _, doclens = (np.load(p, mmap_mode="r") for p in corpus_paths(corpus_dir))
    truth = search_bench.exact_top(vectors, np.asarray(doclens), queries, 10)
    np.save(cache, truth)
    return truth


def recall_of(ids, queries, corpus_dir):
    return search_bench.recall(ids, exact_top10(queries, corpus_dir))


def shard_inputs(corpus_dir, work, n_shards):
    """The .npy inputs of n_shards shards of whole documents (a Ray task reads its shard's
    files), written once into `work`."""
    vectors, token_ids, doclens = (np.load(p, mmap_mode="r") for p in corpus_paths(corpus_dir))
    cuts = np.linspace(0, len(doclens), n_shards + 1).astype(int)
    starts = np.concatenate([[0], np.cumsum(doclens)])
    paths = []
    for number in range(n_shards):
        a, b = cuts[number], cuts[number + 1]
        directory = os.path.join(work, f"ray-{n_shards}-input-{number}")
        if not os.path.exists(os.path.join(directory, "doclens.npy")):
            corpus.write_corpus(directory, np.asarray(vectors[starts[a]:starts[b]]),
                                np.asarray(token_ids[starts[a]:starts[b]]),
                                np.asarray(doclens[a:b]))
        paths.append(corpus_paths(directory))
    return paths


def child_ray(args):
    import ray

    from orvanel.sharded import ShardedIndex

    inputs = shard_inputs(args.corpus, args.work, args.ray)
    n_docs = len(np.load(corpus_paths(args.corpus)[2], mmap_mode="r"))
    # Ray's workers import from the driver's working directory first: in the source tree they
    # would find its orvanel/ folder instead of the installed package.
    os.chdir(args.work)
    # Ray starts its workers at niceness 15; against one index in a process of normal priority
    # they would lose the cores to any other work on the machine.
    os.environ.setdefault("RAY_worker_niceness", "0")
    ray.init(num_cpus=os.cpu_count(), include_dashboard=False, log_to_driver=False)
    start = time.perf_counter()
    index = ShardedIndex.build(inputs, os.path.join(args.work, "ray-shards"))
    build_s = time.perf_counter() - start
    # Each figure as soon as it is known (on stderr, which the parent does not capture), so that
    # a run cut short still leaves them in its log.
    print(f"  {args.ray} shards built in {build_s:.1f} s", file=sys.stderr, flush=True)
    queries = queries_for(args.queries, n_docs)
    tokens, offsets = corpus.flatten_queries(queries)
    index.batch_search(tokens[:offsets[4]], 4, 10, offsets=offsets[:5])  # warm
    start = time.perf_counter()
    index.batch_search(tokens, len(queries), 10, offsets=offsets)
    qps = len(queries) / (time.perf_counter() - start)
    print(f"  {args.ray} shards: batch QPS on all threads {qps:.1f}", file=sys.stderr, flush=True)
    result = dict(build_s=build_s, qps_all_threads=qps,
                  shard_bytes=[os.path.getsize(p) for p in index.paths])
    if args.recall_queries:
        queries = queries_for(args.recall_queries, n_docs)
        tokens, offsets = corpus.flatten_queries(queries)
        _, ids = index.batch_search(tokens, len(queries), 10, offsets=offsets)
        result["recall_at_10"] = recall_of(ids, queries, args.corpus)
    index.close()
    ray.shutdown()
    emit(result)


CHILDREN = {"build": child_build, "open": child_open, "search": child_search, "ray": child_ray}


# -- parent ---------------------------------------------------------------------------------------


def cpu_seconds_of(pid, last):
    """User + system CPU time of process `pid` (all its threads) so far; `last` once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return last


def run_child(mode, args, *extra):
    """Runs this script in `mode`; returns (result, [(seconds since spawn, line)],
    [(CPU seconds of the child when the line arrived, line)]). On a shared machine the CPU time
    of a step is less disturbed by other work than its wall time."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, *extra]
    spawn = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    lines, cpu_lines, pending, cpu = [], [], b"", 0.0
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        now = time.perf_counter() - spawn
        cpu = cpu_seconds_of(proc.pid, cpu)
        if not chunk:
            break
        pending += chunk
        parts = pending.replace(b"\r", b"\n").split(b"\n")
        pending = parts.pop()
        texts = [p.decode("utf-8", "replace") for p in parts if p.strip()]
        lines += [(now, text) for text in texts]
        cpu_lines += [(cpu, text) for text in texts]
    if proc.wait() != 0:
        raise SystemExit(f"{mode} child failed with exit code {proc.returncode}")
    result = [json.loads(t[len(RESULT_TAG):]) for _, t in lines if t.startswith(RESULT_TAG)][-1]
    return result, lines, cpu_lines


def step_spans(lines, cpu_lines):
    """([(step, wall seconds)], [(step, CPU seconds)]): each step from its opening line to the
    next step's, in the order the lines came (lines of one read share a timestamp)."""
    texts = [text for _, text in lines]
    marks = sorted((next(i for i, text in enumerate(texts) if text.startswith(prefix)), name)
                   for prefix, name in build_bench.STEPS
                   if any(text.startswith(prefix) for text in texts))
    end = next(i for i, text in enumerate(texts) if text.startswith(build_bench.END_TAG))
    bounds = [i for i, _ in marks] + [end]
    return ([(name, lines[bounds[k + 1]][0] - lines[i][0]) for k, (i, name) in enumerate(marks)],
            [(name, cpu_lines[bounds[k + 1]][0] - cpu_lines[i][0])
             for k, (i, name) in enumerate(marks)])


def exponent(t1, t2, n1, n2):
    if t1 <= 0 or t2 <= 0:
        return float("nan")
    return math.log(t2 / t1) / math.log(n2 / n1)


def corpus_dir(n_tokens, args):
    n_docs = max(1, int(round(n_tokens / TOKENS_PER_DOC)))
    directory = os.path.join(args.work_dir, f"corpus-{n_docs}")
    if not os.path.exists(os.path.join(directory, "doclens.npy")):
        print(f"  generating {n_docs} documents ...", flush=True)
        corpus.write_corpus(directory, *corpus.make_corpus(n_docs))
    return directory


def common_args(directory):
    return ["--corpus", directory, "--index", os.path.join(directory, "index.orvanel"),
            "--work", directory]


def load_average():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def saved(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def save(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def measure_size(n_tokens, args):
    directory = corpus_dir(n_tokens, args)
    index_path = os.path.join(directory, "index.orvanel")
    common = common_args(directory)
    print(f"  {load_average()} before", flush=True)
    saved_build = os.path.join(directory, "build-result.json")
    if args.reuse and os.path.exists(saved_build) and os.path.exists(index_path):
        build, steps, cpu_steps = (saved(saved_build) + [[]])[:3]
    else:
        build, lines, cpu_lines = run_child("build", args, *common)
        steps, cpu_steps = step_spans(lines, cpu_lines)
        save(saved_build, [build, steps, cpu_steps])
    print(f"  {build['n_tokens']} tokens, {build['n_docs']} documents, {build['n_centroids']} "
          f"centroids; build {build['build_s']:.1f} s, peak RSS above the arrays "
          f"{build['peak_above_arrays_kib'] / 1024:.0f} MiB, "
          f"file {build['file_bytes'] / 2**20:.1f} MiB", flush=True)
    cpu_of = dict(cpu_steps)
    print(f"    {'step':<44} {'wall':>8}   {'CPU, all threads':>16}", flush=True)
    for name, seconds in steps:
        print(f"    {name:<44} {seconds:8.2f} s {cpu_of.get(name, float('nan')):8.2f} s",
              flush=True)

    subprocess.run(["cat", index_path], stdout=subprocess.DEVNULL, check=True)  # page cache
    opened = {}
    for mapped in (False, True):
        runs = [run_child("open", args, *common, *(["--mmap"] if mapped else []))[0]
                for _ in range(args.repeat)]
        best = min(runs, key=lambda r: r["seconds"])
        opened[mapped] = dict(seconds=best["seconds"],
                              anon_kib=min(r["anon_kib"] for r in runs))
    ratio = opened[True]["seconds"] / opened[False]["seconds"]
    anon_share = opened[True]["anon_kib"] * 1024 / build["file_bytes"]
    copied = copied_arrays(index_path)
    print(f"  arrays off their alignment in the file (copied by a mapped open): "
          + (", ".join(f"{name} {size / 2**20:.1f} MiB" for name, size in copied) or "none"))
    print(f"  load {opened[False]['seconds']:.3f} s (RssAnon "
          f"+{opened[False]['anon_kib'] / 1024:.0f} MiB); mapped open "
          f"{opened[True]['seconds']:.3f} s = {ratio:.2f} x load (RssAnon "
          f"+{opened[True]['anon_kib'] / 1024:.1f} MiB = {100 * anon_share:.1f} % of the file)",
          flush=True)
    recall = args.recall or (args.ray and n_tokens == max(args.tokens))
    recall_queries = args.recall_queries if recall else 0
    searched = run_child("search", args, *common, "--queries", str(args.queries),
                            "--recall-queries", str(recall_queries))[0]
    print(f"  batch_search QPS: {searched['qps_1_thread']:.1f} on 1 thread, "
          f"{searched['qps_all_threads']:.1f} on all threads"
          + (f"; recall@10 {searched['recall_at_10']:.3f}" if recall_queries else ""), flush=True)
    print(f"  {load_average()} after", flush=True)
    result = dict(n_tokens=build["n_tokens"], build=build, steps=steps, cpu_steps=cpu_steps,
                  opened={"plain": opened[False], "mapped": opened[True]}, open_ratio=ratio,
                  anon_share=anon_share, copied=copied, search=searched)
    save(os.path.join(directory, "result.json"), result)
    return result


def measure_shards(n_tokens, args):
    directory = corpus_dir(n_tokens, args)
    print(f"  {load_average()} before", flush=True)
    sharded = run_child("ray", args, *common_args(directory), "--ray", str(args.ray),
                        "--queries", str(args.queries),
                        "--recall-queries", str(args.recall_queries))[0]
    print(f"  {args.ray} shards: build {sharded['build_s']:.1f} s, batch QPS on all threads "
          f"{sharded['qps_all_threads']:.1f}, recall@10 over {args.recall_queries} queries "
          f"{sharded['recall_at_10']:.3f}; shard files "
          f"{[round(b / 2**20, 1) for b in sharded['shard_bytes']]} MiB", flush=True)
    print(f"  {load_average()} after", flush=True)
    save(os.path.join(directory, f"ray-{args.ray}-result.json"), sharded)
    return sharded


def prepare(args):
    """The inputs every timed part needs, made without timing anything."""
    for n_tokens in args.tokens:
        directory = corpus_dir(n_tokens, args)
        if n_tokens == max(args.tokens) and args.recall_queries:
            _, _, doclens = (np.load(p, mmap_mode="r") for p in corpus_paths(directory))
            print(f"  exact top 10 of {args.recall_queries} queries on {n_tokens} tokens ...",
                  flush=True)
            exact_top10(queries_for(args.recall_queries, len(doclens)), directory)
        if n_tokens == max(args.tokens) and args.ray:
            shard_inputs(directory, directory, args.ray)


def report(args):
    """Growth exponents, targets and the shard comparison of the saved results."""
    results = []
    for n_tokens in args.tokens:
        n_docs = max(1, int(round(n_tokens / TOKENS_PER_DOC)))
        result = saved(os.path.join(args.work_dir, f"corpus-{n_docs}", "result.json"))
        if result is None:
            print(f"\n(no saved result for {n_tokens} tokens)")
        else:
            results.append(result)

    if len(results) > 1:
        print("\nGrowth exponents (time ~ n^e) between consecutive sizes:")
    for a, b in zip(results, results[1:]):
        na, nb = a["n_tokens"], b["n_tokens"]
        print(f"  {na} -> {nb} tokens:")
        for kind, key in (("wall", "steps"), ("CPU", "cpu_steps")):
            steps_b = dict(b.get(key, []))
            print(f"    build steps by {kind} time:")
            for name, seconds in a.get(key, []):
                if name in steps_b:
                    e = exponent(seconds, steps_b[name], na, nb)
                    flag = "  ABOVE 1.2" if e > 1.2 and seconds > 0.5 else ""
                    print(f"      {name:<42} {seconds:8.2f} -> {steps_b[name]:8.2f} s  "
                          f"{e:5.2f}{flag}")
        for label, key in (("whole build", lambda r: r["build"]["build_s"]),
                           ("peak RSS", lambda r: r["build"]["peak_above_arrays_kib"]),
                           ("index bytes", lambda r: r["build"]["file_bytes"]),
                           ("load", lambda r: r["opened"]["plain"]["seconds"]),
                           ("mapped open", lambda r: r["opened"]["mapped"]["seconds"]),
                           ("1-thread QPS", lambda r: r["search"]["qps_1_thread"])):
            print(f"    {label:<44} {key(a):8.4g} -> {key(b):8.4g}    "
                  f"{exponent(key(a), key(b), na, nb):5.2f}")

    for r in results:
        if 1.5e6 <= r["n_tokens"] <= 3e6:
            print(f"\nTarget at {r['n_tokens']} tokens: mapped open {r['open_ratio']:.2f} x load "
                  f"(<= 0.5), RssAnon {100 * r['anon_share']:.1f} % of the file (<= 10 %)")

    if args.ray:
        largest = max(args.tokens)
        n_docs = max(1, int(round(largest / TOKENS_PER_DOC)))
        directory = os.path.join(args.work_dir, f"corpus-{n_docs}")
        sharded = saved(os.path.join(directory, f"ray-{args.ray}-result.json"))
        one = saved(os.path.join(directory, "result.json"))
        if sharded is None or one is None:
            print(f"\n(no saved {'shard' if sharded is None else 'one-index'} result for "
                  f"{largest} tokens: no shard comparison)")
            return
        print(f"\n== {args.ray} Ray shards against one index, {one['n_tokens']} tokens ==")
        build_s = one["build"]["build_s"]
        print(f"  build: one index {build_s:.1f} s, {args.ray} shards {sharded['build_s']:.1f} s "
              f"= {sharded['build_s'] / build_s:.2f} x (<= 1)")
        qps = one["search"]["qps_all_threads"]
        print(f"  batch QPS, all threads: one index {qps:.1f}, shards "
              f"{sharded['qps_all_threads']:.1f} = {sharded['qps_all_threads'] / qps:.2f} x "
              f"(>= 0.8)")
        if "recall_at_10" in one["search"]:
            print(f"  recall@10 over {args.recall_queries} queries: one index "
                  f"{one['search']['recall_at_10']:.3f}, shards {sharded['recall_at_10']:.3f} "
                  f"(>= one index's - 0.01)")
        else:
            print("  (the one index was measured without recall: run its size with --recall)")
        print(f"  shard files: {[round(b / 2**20, 1) for b in sharded['shard_bytes']]} MiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tokens", type=float, nargs="+", default=[0.5e6, 2e6, 8e6])
    ap.add_argument("--work-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-scaling"))
    ap.add_argument("--repeat", type=int, default=3, help="fresh processes per opening figure")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--recall-queries", type=int, default=200)
    ap.add_argument("--recall", action="store_true",
                    help="recall@10 of the one index at every size (default: at the largest "
                         "size when --ray is given)")
    ap.add_argument("--ray", type=int, default=0, help="shards to compare on the largest corpus")
    ap.add_argument("--ray-only", action="store_true",
                    help="only the shard comparison on the largest size")
    ap.add_argument("--prepare", action="store_true",
                    help="only write the corpora, shard inputs and exact top 10")
    ap.add_argument("--report", action="store_true", help="only print the saved results")
    ap.add_argument("--reuse", action="store_true", help="reuse built indexes in --work-dir")
    ap.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    ap.add_argument("--corpus", help=argparse.SUPPRESS)
    ap.add_argument("--index", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--mmap", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return CHILDREN[args.child](args)
    if args.ray_only and not args.ray:
        ap.error("--ray-only needs --ray N")

    args.work_dir = os.path.abspath(args.work_dir)  # the Ray child changes directory
    os.makedirs(args.work_dir, exist_ok=True)
    args.tokens = sorted(int(t) for t in args.tokens)
    print(f"scaling.py {' '.join(sys.argv[1:])}; {load_average()}", flush=True)
    if args.prepare:
        return prepare(args)
    if not args.report:
        if not args.ray_only:
            for n_tokens in args.tokens:
                print(f"\n== {n_tokens} tokens ==", flush=True)
                measure_size(n_tokens, args)
        if args.ray:
            print(f"\n== {args.ray} Ray shards, {max(args.tokens)} tokens ==", flush=True)
            measure_shards(max(args.tokens), args)
    report(args)


if __name__ == "__main__":
    main()
