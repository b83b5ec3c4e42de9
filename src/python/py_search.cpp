/*
 * Implements the three search methods of Orvanel. search takes one query matrix, batch_search
 * takes one concatenated token matrix cut into queries evenly or by offsets, and search_many takes
 * a sequence of separate matrices. Each binds its arguments, copies the index's shared_ptr,
 * converts the options into one SearchParams through convert_search_options, and checks shapes,
 * contiguity and result size while holding the interpreter lock. It then searches with the lock
 * released and turns the per-query results into score and document-id arrays of k columns through
 * assemble_results. The docstrings are built once, on first request, so the defaults in their
 * signature lines come from SearchParams.
 */
#include "python/py_search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanel/batch.hpp"
#include "orvanel/index.hpp"
#include "orvanel/search.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_documents.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel::py {

namespace {

// clang-format off
#define ORVANEL_SEARCH_OPTIONS                                                            \
  {"k_centroids", ParamKind::keyword_only}, {"k_docs_to_score", ParamKind::keyword_only}, \
      {"ef_search", ParamKind::keyword_only}, {"alpha", ParamKind::keyword_only},         \
      {"beta", ParamKind::keyword_only}, {"lambda_", ParamKind::keyword_only}
// clang-format on

constexpr Param kSearchParams[] = {
    {"query", ParamKind::positional_or_keyword, true},
    {"k"},
    ORVANEL_SEARCH_OPTIONS,
    {"subset", ParamKind::keyword_only},
    {"k_docs_fully_scored", ParamKind::keyword_only},
    {"k_docs_partly_scored", ParamKind::keyword_only},
};
// Only query is required; k and every option may be omitted and then take the SearchParams
// defaults.
constexpr Signature kSearch{"search", kSearchParams};

// tokens and n_queries are required; offsets switches to ragged mode, and num_threads defaults to
// 0 in orvanel_batch_search.
constexpr Param kBatchSearchParams[] = {
    {"tokens", ParamKind::positional_or_keyword, true},
    {"n_queries", ParamKind::positional_or_keyword, true},
    {"k"},
    {"offsets", ParamKind::keyword_only},
    {"num_threads", ParamKind::keyword_only},
    ORVANEL_SEARCH_OPTIONS,
    {"subset", ParamKind::keyword_only},
    {"k_docs_fully_scored", ParamKind::keyword_only},
    {"k_docs_partly_scored", ParamKind::keyword_only},
};
constexpr Signature kBatchSearch{"batch_search", kBatchSearchParams};

// The same options as batch_search, but queries is a sequence of arrays rather than one matrix
// plus offsets.
constexpr Param kSearchManyParams[] = {
    {"queries", ParamKind::positional_or_keyword, true},
    {"k"},
    {"num_threads", ParamKind::keyword_only},
    ORVANEL_SEARCH_OPTIONS,
    {"subset", ParamKind::keyword_only},
    {"k_docs_fully_scored", ParamKind::keyword_only},
    {"k_docs_partly_scored", ParamKind::keyword_only},
};
constexpr Signature kSearchMany{"search_many", kSearchManyParams};

#undef ORVANEL_SEARCH_OPTIONS

// The converter of a count argument of the search methods: as to_u64, but a negative value is an
// OverflowError that names the argument ("k must be >= 0; got -1"), where to_u64 only says that
// a negative int cannot be converted to unsigned.
auto count_arg(const char* name) {
  // PyNumber_Index accepts int and objects with __index__ and raises TypeError for floats. The
  // sign is tested with a Python comparison so that any negative int is caught, however large.
  // k=-3 raises "k must be >= 0; got -3", while a positive value too big for 64 bits is left to
  // to_u64's own error.
  return [name](PyObject* object) -> uint64_t {
    PyRef number = check(PyNumber_Index(object));
    PyRef zero = check(PyLong_FromLong(0));
    const int negative = PyObject_RichCompareBool(number.get(), zero.get(), Py_LT);
    // A comparison result of -1 means a Python error is already set, and check_status raises it.
    check_status(negative);
    if (negative != 0) {
      PyRef text = check(PyObject_Str(number.get()));
      const char* digits = PyUnicode_AsUTF8(text.get());
      // PythonErrorSet carries an error that the C API has already set, here from the UTF-8
      // conversion.
      if (digits == nullptr) throw PythonErrorSet{};
      throw overflow_error(format("{} must be >= 0; got {}", name, digits));
    }
    return to_u64(number.get());
  };
}

// Converted as a Python float first, then narrowed: 0.1 becomes the nearest float, not the exact
// double.
float to_f32(PyObject* object) {
  return float(to_f64(object));
}

// The search options after k, converted in signature order; what the caller omits keeps the
// default of SearchParams, the one place that states them.
SearchParams convert_search_options(const BoundArgs& bound, uint64_t k) {
  // Starts from the defaults, so each omitted option keeps the value SearchParams gives it.
  SearchParams params;
  params.k = k;
  // k_centroids and k_docs_to_score are plain counts: omitted means the default, and None is not
  // accepted as an unset value.
  params.k_centroids =
      bound.or_default("k_centroids", count_arg("k_centroids"), params.k_centroids);
  params.k_docs_to_score =
      bound.or_default("k_docs_to_score", count_arg("k_docs_to_score"), params.k_docs_to_score);
  // The remaining options are optional values: the field is empty when they are omitted or passed
  // as None.
  params.ef_search = bound.optional("ef_search", count_arg("ef_search"));
  // Omitting alpha prunes with the default slack; passing None turns pruning off.
  if (!bound.omitted("alpha")) params.alpha = bound.optional("alpha", to_f32);
  // beta goes through count_arg like the other counts, so a negative value raises OverflowError
  // naming beta.
  params.beta = bound.optional("beta", count_arg("beta"));
  params.lambda_ = bound.optional("lambda_", to_f32);
  // k_docs_partly_scored is read whether or not k_docs_fully_scored is given; the docstring
  // describes it as working with the latter.
  params.k_docs_fully_scored =
      bound.optional("k_docs_fully_scored", count_arg("k_docs_fully_scored"));
  params.k_docs_partly_scored =
      bound.optional("k_docs_partly_scored", count_arg("k_docs_partly_scored"));
  return params;
}

// The documents a search may return: all (nullopt) or those of the `subset` argument.
std::optional<DocumentSet> subset_of(const std::optional<DocumentSelection>& selection,
                                     const Orvanel& index) {
  // No subset argument or None: every document is a candidate.
  if (!selection) return std::nullopt;
  // n_docs bounds the ids and the mask length; "subset" names the argument in error messages.
  return selection->to_set(index.n_docs(), "subset");
}

// Takes both PyRefs by value; PyTuple_Pack adds its own references, and the parameters drop theirs
// on return.
PyRef result_pair(PyRef scores, PyRef doc_ids) {
  return check(PyTuple_Pack(2, scores.get(), doc_ids.get()));
}

}  // namespace

// Searches one query and returns two 1-D arrays of length k.
PyObject* orvanel_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kSearch, args, nargs, kwnames);
    // Held until the result arrays exist: a searching thread reads the index in place.
    const std::shared_ptr<const Orvanel> index = bound_self<PyOrvanelObject>(self).index;
    const auto query = bound.required("query", array_arg<float, 2>("query"));
    // k is read before the options because convert_search_options stores it in the params.
    const uint64_t k = bound.or_default("k", count_arg("k"), SearchParams{}.k);
    const SearchParams params = convert_search_options(bound, k);
    const auto selection = bound.optional("subset", to_document_subset);

    const uint64_t dim = index->dim();
    // With dim 128, a query of shape (32, 64) raises ValueError naming both the expected and the
    // actual shape.
    if (query.dim(1) != dim) {
      throw value_error(
          format("query must have shape (n_tokens, {}); got {}", dim, query.shape_text()));
    }
    // The rows are read as one flat span of n_tokens * dim floats, which a strided array cannot
    // provide.
    query.require_c_contiguous(c_contiguous_message("query"));
    const std::span<const float> values = query.as_slice(slice_message("query"));
    // Checked for one row of k entries before any searching is done.
    check_result_size(1, k);
    const std::optional<DocumentSet> subset = subset_of(selection, *index);

    std::vector<ScoredDoc> results;
    {
      // Nothing inside this block touches Python objects; the copied shared_ptr and the query
      // array, still held by bound, keep the data alive.
      AllowThreads unlocked;
      results = search_query(*index, MultiVector<float>(values, dim), params,
                             subset ? &*subset : nullptr);
    }
    // The single result vector is treated as a batch of one query with k columns, padded as the
    // docstring describes.
    ResultMatrices matrices = assemble_results(std::span(&results, 1), 1, k);
    return result_pair(new_array_1d(std::move(matrices.scores)),
                       new_array_1d(std::move(matrices.doc_ids)));
  });
}

// Searches n_queries queries cut from one token matrix, in parallel as num_threads selects, and
// returns (n_queries, k) arrays.
PyObject* orvanel_batch_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kBatchSearch, args, nargs, kwnames);
    const std::shared_ptr<const Orvanel> index = bound_self<PyOrvanelObject>(self).index;
    const auto tokens = bound.required("tokens", array_arg<float, 2>("tokens"));
    const uint64_t n_queries = bound.required("n_queries", count_arg("n_queries"));
    const uint64_t k = bound.or_default("k", count_arg("k"), SearchParams{}.k);
    const auto offsets = bound.optional("offsets", array_arg<uint64_t, 1>("offsets"));
    const uint64_t num_threads =
        bound.or_default("num_threads", count_arg("num_threads"), uint64_t{0});
    const SearchParams params = convert_search_options(bound, k);
    const auto selection = bound.optional("subset", to_document_subset);

    const uint64_t dim = index->dim();
    if (tokens.dim(1) != dim) {
      throw value_error(
          format("tokens must have shape (total_tokens, {}); got {}", dim, tokens.shape_text()));
    }
    tokens.require_c_contiguous(c_contiguous_message("tokens"));
    // The query count is checked before any views are built from it.
    check_query_count(n_queries);
    const std::span<const float> values = tokens.as_slice(slice_message("tokens"));
    // total_tokens is the row count of tokens; uniform mode splits it evenly over n_queries.
    const uint64_t total_tokens = tokens.dim(0);

    std::vector<MultiVector<float>> views;
    if (!offsets) {
      // Queries without tokens have no results: no view is made for them, so a large
      // n_queries over an empty matrix costs only its result rows.
      if (total_tokens > 0) views = uniform_query_views(values, dim, n_queries);
      // Checked here, before any query is searched, so that the message names a row of tokens.
      check_query_values(values, dim, "tokens");
    } else {
      // The offsets are read as a flat span of bounds, like the tokens.
      offsets->require_c_contiguous(
          c_contiguous_message("offsets must be C-contiguous", "offsets"));
      // Query i covers rows bounds[i] up to bounds[i+1]; ragged_query_views is given n_queries
      // alongside the bounds.
      const std::span<const uint64_t> bounds = offsets->as_slice(slice_message("offsets"));
      views = ragged_query_views(values, dim, bounds, n_queries);
      // Rows before the first offset belong to no query and are not checked.
      check_query_values(values.subspan(bounds.front() * dim), dim, "tokens", bounds.front());
    }
    // The result size is checked only after all argument errors, so a bad argument is reported
    // before a size limit.
    check_result_size(n_queries, k);
    const std::optional<DocumentSet> subset = subset_of(selection, *index);

    std::vector<std::vector<ScoredDoc>> results;
    {
      // Released with AllowThreadsInterruptible, as load also does, unlike the single search.
      AllowThreadsInterruptible unlocked;
      results = search_batch(*index, views, params, num_threads, subset ? &*subset : nullptr);
    }
    // Sized by n_queries, not by the number of results, so queries that have no view, as with zero
    // total tokens, still get rows, all padding.
    ResultMatrices matrices = assemble_results(results, n_queries, k);
    return result_pair(new_array_2d(std::move(matrices.scores), n_queries, k),
                       new_array_2d(std::move(matrices.doc_ids), n_queries, k));
  });
}

// Searches each array of the sequence as one query; arrays are used in place, without
// concatenation.
PyObject* orvanel_search_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kSearchMany, args, nargs, kwnames);
    const std::shared_ptr<const Orvanel> index = bound_self<PyOrvanelObject>(self).index;
    PyObject* queries_object = bound.raw("queries");
    // One array would be iterated row by row, each row failing as a 1-D array: say what is meant.
    if (PyArray_Check(queries_object) || !PySequence_Check(queries_object)) {
      BoundArgs::converting("queries", [&]() -> int {
        throw type_error(describe_type(queries_object) +
                         " cannot be converted to a list of 2-dimensional float32 arrays; pass "
                         "[query] for one query, or call search(query)");
      });
    }
    // A snapshot: another thread cannot shorten a tuple between its length and its items.
    const PyRef sequence = check(PySequence_Tuple(queries_object));
    // The loop reads the tuple's length once, and the tuple cannot change while it runs.
    const Py_ssize_t n = PyTuple_GET_SIZE(sequence.get());
    std::vector<ArrayRef<float, 2>> arrays;
    // arrays holds a converted array for each item until the search ends.
    arrays.reserve(size_t(n));
    // Each item is converted on its own and named by position: a bad third item is reported as
    // queries[2].
    for (Py_ssize_t i = 0; i < n; ++i) {
      const std::string name = format("queries[{}]", i);
      PyObject* item = PyTuple_GET_ITEM(sequence.get(), i);
      // converting attributes the failure to the queries argument, like any conversion error.
      arrays.push_back(
          BoundArgs::converting("queries", [&] { return to_array<float, 2>(item, name.c_str()); }));
    }
    // The other arguments are converted only after every query item, so a bad query is reported
    // first.
    const uint64_t k = bound.or_default("k", count_arg("k"), SearchParams{}.k);
    const uint64_t num_threads =
        bound.or_default("num_threads", count_arg("num_threads"), uint64_t{0});
    SearchParams params = convert_search_options(bound, k);
    // A result can hold no more documents than are re-ranked: here the caller need not know.
    params.k_docs_to_score = std::max(params.k_docs_to_score, k);
    // Raised only when given: with k=20 and k_docs_fully_scored=5, 20 documents are scored in
    // full; k_docs_partly_scored is left unchanged.
    if (params.k_docs_fully_scored) {
      params.k_docs_fully_scored = std::max(*params.k_docs_fully_scored, k);
    }
    const auto selection = bound.optional("subset", to_document_subset);

    // The index dimension applies to every query; the first query that does not match stops the
    // call.
    const uint64_t dim = index->dim();
    std::vector<MultiVector<float>> views;
    views.reserve(arrays.size());
    // The same per-query checks as search, plus check_query_values, all done before any query is
    // searched.
    for (size_t i = 0; i < arrays.size(); ++i) {
      const ArrayRef<float, 2>& query = arrays[i];
      const std::string name = format("queries[{}]", i);
      if (query.dim(1) != dim) {
        throw value_error(
            format("{} must have shape (n_tokens, {}); got {}", name, dim, query.shape_text()));
      }
      query.require_c_contiguous(c_contiguous_message(name));
      const std::span<const float> values = query.as_slice(slice_message(name));
      check_query_values(values, dim, name);
      // Each view points into its query array's buffer, which arrays keeps alive.
      views.emplace_back(values, dim);
    }
    // n_queries equals len(queries): every item produced exactly one view or raised an exception.
    const uint64_t n_queries = views.size();
    check_result_size(n_queries, k);
    const std::optional<DocumentSet> subset = subset_of(selection, *index);

    std::vector<std::vector<ScoredDoc>> results;
    // An empty list skips the search, and assemble_results then yields arrays of shape (0, k).
    if (n_queries > 0) {
      AllowThreadsInterruptible unlocked;
      results = search_batch(*index, views, params, num_threads, subset ? &*subset : nullptr);
    }
    // Each row i holds the results of query i, padded up to k entries.
    ResultMatrices matrices = assemble_results(results, n_queries, k);
    return result_pair(new_array_2d(std::move(matrices.scores), n_queries, k),
                       new_array_2d(std::move(matrices.doc_ids), n_queries, k));
  });
}

namespace {

// The text that search's docstring adds after its signature line.
const char kSearchDocBody[] =
    "Search a single multivector query.\n"
    "\n"
    "`query` must be a 2D C-contiguous f32 array of shape `(n_tokens, dim)`.\n"
    "Returns `(scores, doc_ids)` as 1D ndarrays of length `k` (sentinel-padded\n"
    "when fewer than `k` results are produced).\n"
    "\n"
    "`subset` restricts the search to some documents: a 1D array of document ids (any\n"
    "integer dtype) or a boolean mask of length `len`. Only those documents can be\n"
    "candidates, so the others take none of the `k_docs_to_score` places. `None` searches\n"
    "every document.\n"
    "\n"
    "When `k` exceeds `k_docs_to_score`, at most `k_docs_to_score` documents can come\n"
    "back (only that many are re-ranked) and the rest of the `k` entries is padding:\n"
    "raise `k_docs_to_score` to at least `k` for `k` real results (`search_many` does).";

// Describes uniform and ragged modes, which batch_search decides by whether offsets is None.
const char kBatchSearchDocBody[] =
    "Search a batch of multivector queries.\n"
    "\n"
    "`tokens` is a flat 2D C-contiguous f32 array of shape `(total_tokens, dim)` with\n"
    "all query token vectors concatenated in query order.  `n_queries` states the number\n"
    "of queries and is always required.\n"
    "\n"
    "**Uniform mode** (`offsets = None`): all queries are assumed to have the same token\n"
    "count.  `total_tokens` must divide evenly by `n_queries`; the per-query stride is\n"
    "`total_tokens / n_queries`.\n"
    "\n"
    "**Ragged mode** (`offsets` provided): a 1D u64 array of length `n_queries + 1`.\n"
    "`offsets[i]..offsets[i+1]` is the row range in `tokens` for query `i`.\n"
    "`n_queries` is validated against `len(offsets) - 1`.\n"
    "\n"
    "Returns `(scores, doc_ids)` \xe2\x80\x94 both 2D ndarrays of shape `(n_queries, k)`,\n"
    "sentinel-padded when fewer than `k` results are produced for a given query.\n"
    "\n"
    "`num_threads`:\n"
    "- `0` \xe2\x80\x94 the shared worker pool, created once per process (typically all cores).\n"
    "- `1` \xe2\x80\x94 serial loop (reproducible single-thread benchmarks).\n"
    "- `n` \xe2\x80\x94 a temporary pool of `n` worker threads, built for this call only.\n"
    "\n"
    "`subset` restricts every query to some documents, as in `search`.\n"
    "\n"
    "When `k` exceeds `k_docs_to_score`, at most `k_docs_to_score` documents can come\n"
    "back (only that many are re-ranked) and the rest of the `k` entries is padding:\n"
    "raise `k_docs_to_score` to at least `k` for `k` real results (`search_many` does).";

// States the k_docs_to_score raise that orvanel_search_many applies.
const char kSearchManyDocBody[] =
    "Search a list of multivector queries.\n"
    "\n"
    "`queries` is a list (or any sequence) of 2D C-contiguous f32 arrays, query `i` of\n"
    "shape `(n_tokens_i, dim)`; nothing is concatenated or copied. Returns `(scores,\n"
    "doc_ids)` \xe2\x80\x94 both 2D ndarrays of shape `(len(queries), k)`, row `i` for query\n"
    "`i`, sentinel-padded as in `batch_search`, whose options it takes.\n"
    "\n"
    "Unlike `search` and `batch_search`, `k_docs_to_score` is raised to at least `k`, so\n"
    "that up to `k` real results can come back.";

// The last paragraph of every search method's docstring.
const char kFullyScoredDoc[] =
    "`k_docs_fully_scored` makes precise codes cheaper to search: the kept candidates\n"
    "are first scored from the coarse centroids of their tokens (as if every residual were\n"
    "zero, counting only the centroids the query's graph searches found), and only the\n"
    "`k_docs_fully_scored` best of them are scored in full. `None` (the default) scores\n"
    "every kept candidate in full.\n"
    "\n"
    "`k_docs_partly_scored` (with `k_docs_fully_scored`) adds a stage between the two:\n"
    "the centroid scores keep the `k_docs_partly_scored` best candidates, which are\n"
    "scored again from those centroids and a quarter of each token's code (the\n"
    "subspaces where the query has the most weight), and the `k_docs_fully_scored` best\n"
    "of them are scored in full. Worth it when `k_docs_fully_scored` is large: about\n"
    "twice `k_docs_fully_scored` keeps the recall of fully scoring twice as many.";

// A search method's docstring: the signature line, where the options' defaults are those of
// SearchParams (as convert_search_options applies them), then `body`.
std::string signed_doc(const char* name, const char* before_k, const char* before_options,
                       const char* body) {
  // A default-built SearchParams supplies the values shown for k, k_centroids and k_docs_to_score,
  // the same ones convert_search_options uses when these are omitted.
  const SearchParams defaults;
  return format(
      "{}($self, {}, k={}, *, {}k_centroids={}, k_docs_to_score={}, ef_search=None, alpha=..., "
      "beta=None, lambda_=None, subset=None, k_docs_fully_scored=None, "
      "k_docs_partly_scored=None)\n--\n\n{}\n\n{}",
      name, before_k, defaults.k, before_options, defaults.k_centroids, defaults.k_docs_to_score,
      body, kFullyScoredDoc);
}

}  // namespace

// Built once into a function-local static, whose initialisation C++ runs only once, so the
// returned pointer stays valid for the method table.
const char* search_doc() {
  static const std::string doc = signed_doc("search", "query", "", kSearchDocBody);
  return doc.c_str();
}

// before_options puts offsets and num_threads ahead of the shared options in the signature line.
const char* batch_search_doc() {
  static const std::string doc = signed_doc("batch_search", "tokens, n_queries",
                                            "offsets=None, num_threads=0, ", kBatchSearchDocBody);
  return doc.c_str();
}

// Like batch_search's signature line, but without offsets.
const char* search_many_doc() {
  static const std::string doc =
      signed_doc("search_many", "queries", "num_threads=0, ", kSearchManyDocBody);
  return doc.c_str();
}

}  // namespace orvanel::py
