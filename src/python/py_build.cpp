/*
 * Python entry points for three index builds: from .npy file paths, from in-memory NumPy arrays,
 * and from files plus precomputed centroids and assignments. Each binds its call against a
 * Signature, converts the arguments in order, gathers the options into a BuildOptions and creates
 * a BuildResolver from them. set_corpus is called on the resolver before resolve_tac and
 * resolve_pipeline fill a BuildConfig. The build runs inside an AllowThreadsInterruptible scope,
 * and the finished index is moved into a shared pointer held by a new Python object. Shared macros
 * put the pq_subspaces and quiet rules into each docstring.
 */
#include "python/py_build.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/npy_reader.hpp"
#include "orvanel/build.hpp"
#include "orvanel/build_config.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "quantization/pq.hpp"
#include "support/errors.hpp"
#include "support/output.hpp"
#include "support/text.hpp"
#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::py {

namespace {

// The keyword-only options shared by the three methods, in signature order. build_from_tac has
// no TAC options and no center_dataset.
// clang-format off
#define ORVANEL_TAC_OPTIONS                                                           \
  {"total_centroids", ParamKind::keyword_only}, {"tac_n_iter", ParamKind::keyword_only}, \
      {"tac_micro_threshold", ParamKind::keyword_only},                                 \
      {"tac_small_threshold", ParamKind::keyword_only}
#define ORVANEL_PQ_OPTIONS                                                                   \
  {"pq_sample_size", ParamKind::keyword_only}, {"pq_n_iter", ParamKind::keyword_only},       \
      {"normalize", ParamKind::keyword_only}, {"pq_seed", ParamKind::keyword_only},          \
      {"hnsw_m", ParamKind::keyword_only}, {"ef_construction", ParamKind::keyword_only},     \
      {"pq_subspaces", ParamKind::keyword_only}
// clang-format on

constexpr Param kBuildParams[] = {
    {"vectors_path", ParamKind::positional_or_keyword, true},
    {"token_ids_path", ParamKind::positional_or_keyword, true},
    {"doclens_path", ParamKind::positional_or_keyword, true},
    ORVANEL_TAC_OPTIONS,
    ORVANEL_PQ_OPTIONS,
    {"center_dataset", ParamKind::keyword_only},
    {"quiet", ParamKind::keyword_only},
};
// The three paths are the only positional parameters. Every option is keyword-only with required
// left false, so omitting an option passes binding.
constexpr Signature kBuild{"build", kBuildParams};

// Same options as kBuildParams, so the two methods accept the same keywords and differ only in the
// three data arguments.
constexpr Param kBuildFromArraysParams[] = {
    {"vectors", ParamKind::positional_or_keyword, true},
    {"token_ids", ParamKind::positional_or_keyword, true},
    {"doclens", ParamKind::positional_or_keyword, true},
    ORVANEL_TAC_OPTIONS,
    ORVANEL_PQ_OPTIONS,
    {"center_dataset", ParamKind::keyword_only},
    {"quiet", ParamKind::keyword_only},
};
constexpr Signature kBuildFromArrays{"build_from_arrays", kBuildFromArraysParams};

constexpr Param kBuildFromTacParams[] = {
    {"vectors_path", ParamKind::positional_or_keyword, true},
    {"token_ids_path", ParamKind::positional_or_keyword, true},
    {"doclens_path", ParamKind::positional_or_keyword, true},
    {"centroids_path", ParamKind::positional_or_keyword, true},
    {"assignments_path", ParamKind::positional_or_keyword, true},
    ORVANEL_PQ_OPTIONS,
    {"quiet", ParamKind::keyword_only},
};
// Five required positional parameters and no TAC options or center_dataset. convert_build_options
// must therefore be called with with_tac false, or index_of would throw InternalFault for the
// missing names.
constexpr Signature kBuildFromTac{"build_from_tac", kBuildFromTacParams};

#undef ORVANEL_TAC_OPTIONS
#undef ORVANEL_PQ_OPTIONS

// The options of a build method as given; an omitted or None one stays absent, and the core's
// resolver gives it the default of BuildConfig, their one home.
BuildOptions convert_build_options(const BoundArgs& bound, bool with_tac) {
  // Most options are optional, so an omitted option and None both stay nullopt. pq_subspaces and
  // center_dataset use or_default instead: omitting them gives BuildConfig's defaults, but an
  // explicit None reaches to_u64 or to_bool and raises TypeError.
  BuildOptions options;
  if (with_tac) {
    options.total_centroids = bound.optional("total_centroids", to_u64);
    options.tac_n_iter = bound.optional("tac_n_iter", to_u64);
    options.tac_micro_threshold = bound.optional("tac_micro_threshold", to_u64);
    options.tac_small_threshold = bound.optional("tac_small_threshold", to_u64);
  }
  options.pq_sample_size = bound.optional("pq_sample_size", to_u64);
  options.pq_n_iter = bound.optional("pq_n_iter", to_u64);
  options.normalize = bound.optional("normalize", to_bool);
  options.pq_seed = bound.optional("pq_seed", to_u64);
  options.hnsw_m = bound.optional("hnsw_m", to_u64);
  options.ef_construction = bound.optional("ef_construction", to_u64);
  options.pq_subspaces = bound.or_default("pq_subspaces", to_u64, BuildConfig{}.pq_subspaces);
  // Guarded because build_from_tac's signature has no center_dataset parameter.
  if (with_tac) {
    options.center_dataset =
        bound.or_default("center_dataset", to_bool, BuildConfig{}.center_dataset);
  }
  return options;
}

// Warnings of the core's resolver, as Python warnings at the moment they arise.
BuildResolver resolver_for(const BuildOptions& options) {
  // Each resolver message is issued through warn as soon as the resolver produces it, not
  // collected for later.
  return BuildResolver(options, [](const std::string& message) { warn(message); });
}

PyRef wrap(Orvanel index) {
  // Ownership of the index moves into a shared pointer to const, which the new Python object
  // holds.
  return new_orvanel_object(std::make_shared<const Orvanel>(std::move(index)));
}

Orvanel run_build_index(RawCorpus corpus, const BuildConfig& config) {
  // The build runs inside this guard's scope, and its inputs are plain C++ values.
  AllowThreadsInterruptible unlocked;
  return build_index(std::move(corpus), config);
}

}  // namespace

CorpusArrayViews check_corpus_arrays(const ArrayRef<uint16_t, 2>& vectors,
                                     const ArrayRef<uint32_t, 1>& token_ids,
                                     const ArrayRef<int32_t, 1>& doclens) {
  CorpusArrayViews views;
  // Contiguity is checked first so a strided array gets the ascontiguousarray advice. as_slice
  // then also requires alignment.
  vectors.require_c_contiguous(c_contiguous_message("vectors"));
  views.vectors = vectors.as_slice(slice_message("vectors"));
  // Each row of vectors is one token, so rows give n_tokens and columns give the dimension.
  views.n_tokens = vectors.dim(0);
  views.dim = vectors.dim(1);

  token_ids.require_c_contiguous(
      c_contiguous_message("token_ids must be C-contiguous", "token_ids"));
  views.token_ids = token_ids.as_slice(slice_message("token_ids"));
  // There must be one token id per vector row.
  if (views.token_ids.size() != views.n_tokens) {
    throw value_error(
        format("token_ids length ({}) != n_tokens ({})", views.token_ids.size(), views.n_tokens));
  }

  doclens.require_c_contiguous(c_contiguous_message("doclens must be C-contiguous", "doclens"));
  views.doclens = doclens.as_slice(slice_message("doclens"));
  uint64_t sum = 0;
  for (const int32_t len : views.doclens) {
    // Refused before the cast, which would otherwise turn a negative length into a huge count.
    if (len < 0) throw value_error("doclens must be non-negative");
    sum += uint64_t(len);  // at most 2^31 entries of 2^31: no wrap
  }
  // With doclens [3, 2] and 6 vector rows, the sum is 5 and the call raises ValueError.
  if (sum != views.n_tokens) {
    throw value_error(format("sum(doclens)={} != n_tokens={}", sum, views.n_tokens));
  }
  return views;
}

// Copies the raw uint16 bit patterns into f16 storage unchanged, with no numeric conversion.
Buffer<f16> copy_f16(std::span<const uint16_t> bits) {
  Buffer<f16> values(bits.size());
  // An empty vector has no buffer, and memcpy must not be given a null pointer even for 0 bytes.
  if (!bits.empty()) {
    std::memcpy(static_cast<void*>(values.data()), bits.data(), bits.size() * sizeof(uint16_t));
  }
  return values;
}

PyObject* orvanel_build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Arguments are converted in signature order, so the earliest bad argument decides the error.
    const BoundArgs bound = bind(kBuild, args, nargs, kwnames);
    const std::string vectors_path = bound.required("vectors_path", to_path);
    const std::string token_ids_path = bound.required("token_ids_path", to_path);
    const std::string doclens_path = bound.required("doclens_path", to_path);
    const BuildOptions options = convert_build_options(bound, true);
    // Created after every argument has been converted, and in effect until the lambda returns,
    // including the build.
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    BuildResolver resolver = resolver_for(options);
    Corpus corpus = read_corpus(vectors_path, token_ids_path, doclens_path);
    // The resolver must learn the dimension and token count before either resolve step.
    resolver.set_corpus(corpus.dataset.encoder().output_dim(), corpus.token_ids.size());
    BuildConfig config;
    resolver.resolve_tac(std::span<const uint64_t>(corpus.token_ids), config);
    resolver.resolve_pipeline(corpus.dataset.n_groups(), config);
    config.token_ids = std::move(corpus.token_ids);
    return wrap(run_build_index(std::move(corpus.dataset), config));
  });
}

PyObject* orvanel_build_from_arrays(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kBuildFromArrays, args, nargs, kwnames);
    const auto vectors = bound.required(
        "vectors", [](PyObject* object) { return to_f16_bits_array(object, "vectors"); });
    const auto token_ids = bound.required("token_ids", array_arg<uint32_t, 1>("token_ids"));
    const auto doclens = bound.required("doclens", array_arg<int32_t, 1>("doclens"));
    const BuildOptions options = convert_build_options(bound, true);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    BuildResolver resolver = resolver_for(options);
    // The dimension comes from column count and the token count from token_ids' length, before
    // check_corpus_arrays checks that they agree.
    resolver.set_corpus(vectors.dim(1), token_ids.size());

    // Float16 vectors are taken as the same bits as their uint16 view.
    const CorpusArrayViews arrays = check_corpus_arrays(vectors, token_ids, doclens);
    const uint64_t dim = arrays.dim;
    const std::span<const uint32_t> ids = arrays.token_ids;
    const std::span<const int32_t> lengths = arrays.doclens;

    // The only copies of the caller's arrays, all made before the saturation warning below: a
    // warning hook is Python code that may change or even free them.
    Buffer<f16> values = copy_f16(arrays.vectors);
    // Prefix sums of element counts, so document i occupies offsets[i] up to offsets[i+1]. With
    // doclens [2, 3] and dim 128, offsets is [0, 256, 640].
    std::vector<uint64_t> offsets(lengths.size() + 1, 0);
    for (size_t i = 0; i < lengths.size(); ++i) {
      offsets[i + 1] = offsets[i] + uint64_t(lengths[i]) * dim;
    }
    BuildConfig config;
    // config gets its own copy of the ids, taken from the caller's array.
    config.token_ids.assign(ids.begin(), ids.end());
    resolver.resolve_tac(ids, config);
    resolver.resolve_pipeline(lengths.size(), config);
    // The copied values, the document offsets and an encoder of width dim form the corpus that is
    // moved into the build.
    RawCorpus corpus(std::move(values), std::move(offsets), DenseScalarEncoder{dim});
    return wrap(run_build_index(std::move(corpus), config));
  });
}

PyObject* orvanel_build_from_tac(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kBuildFromTac, args, nargs, kwnames);
    const std::string vectors_path = bound.required("vectors_path", to_path);
    const std::string token_ids_path = bound.required("token_ids_path", to_path);
    const std::string doclens_path = bound.required("doclens_path", to_path);
    const std::string centroids_path = bound.required("centroids_path", to_path);
    const std::string assignments_path = bound.required("assignments_path", to_path);
    // false because this signature has no TAC options and no center_dataset.
    const BuildOptions options = convert_build_options(bound, false);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    BuildResolver resolver = resolver_for(options);
    Corpus corpus = read_corpus(vectors_path, token_ids_path, doclens_path);
    const uint64_t dim = corpus.dataset.encoder().output_dim();
    const uint64_t n_tokens = corpus.token_ids.size();
    resolver.set_corpus(dim, n_tokens);
    // The centroid file gives a rows-by-cols f32 matrix whose cols are checked against the
    // dimension by check_clustering.
    const F32Matrix centroids = read_f32_2d_npy(centroids_path);
    const std::vector<uint64_t> assignments = read_assignments_npy(assignments_path, n_tokens);

    BuildConfig config;
    // No resolve_tac here, since the clustering is supplied. check_clustering gets the centroid
    // dimension, the centroid count and the assignments.
    resolver.resolve_pipeline(corpus.dataset.n_groups(), config);
    resolver.check_clustering(centroids.cols, centroids.rows, assignments);
    std::vector<f16> centroids_f16(centroids.values.size());
    // Every f32 centroid value is narrowed to f16 in the same row-major order.
    kernels().narrow_f32(centroids.values.data(), centroids_f16.data(), centroids_f16.size());

    // These TAC-related settings are cleared because the clustering comes from the given files.
    config.center_dataset = false;
    config.tac_micro_threshold = std::nullopt;
    config.tac_small_threshold = std::nullopt;
    config.token_ids = std::move(corpus.token_ids);
    // The index is built inside the inner scope, but wrap creates a Python object and is called
    // only after that scope ends, so the result is held here in between.
    std::optional<Orvanel> index;
    {
      AllowThreadsInterruptible unlocked;
      index.emplace(
          build_index_from_tac(corpus.dataset, centroids_f16, centroids.rows, assignments, config));
    }
    return wrap(std::move(*index));
  });
}

// The rule for pq_subspaces, stated in every build method's docstring.
#define ORVANEL_SUBSPACES_DOC                                                                 \
  "\n\n"                                                                                      \
  "`pq_subspaces` = M sets the product-quantization code bytes per token: M may be any\n"     \
  "divisor of the vector dimension from 8 up to the dimension itself (dim / M dimensions\n"   \
  "share one byte). A larger M scores more precisely and costs more space and search time:\n" \
  "a token takes 4 + M bytes, 2 more with `normalize`. Any other value warns and builds\n"    \
  "with the default M=32."

// The quiet switch, described in every build method's docstring.
#define ORVANEL_QUIET_DOC                                                                 \
  "\n\n"                                                                                  \
  "`quiet=True` writes nothing to file descriptors 1 and 2: no progress lines and no\n"   \
  "progress bar. Warnings still go through Python's `warnings` and errors still raise.\n" \
  "The switch belongs to the call: builds running on other threads are not affected."

// The part before "\n--\n\n" is the text signature CPython exposes as __text_signature__, where
// $cls marks the class argument. It lists pq_subspaces=32 and center_dataset=True, the defaults
// that or_default supplies.
const char kBuildDoc[] =
    "build($cls, vectors_path, token_ids_path, doclens_path, *, total_centroids=None, "
    "tac_n_iter=None, tac_micro_threshold=None, tac_small_threshold=None, pq_sample_size=None, "
    "pq_n_iter=None, normalize=None, pq_seed=None, hnsw_m=None, ef_construction=None, "
    "pq_subspaces=32, center_dataset=True, quiet=False)\n--\n\n"
    "Build a Orvanel index from raw .npy inputs (full pipeline: TAC \xe2\x86\x92 PQ \xe2\x86\x92 "
    "HNSW)." ORVANEL_SUBSPACES_DOC ORVANEL_QUIET_DOC;

const char kBuildFromArraysDoc[] =
    "build_from_arrays($cls, vectors, token_ids, doclens, *, total_centroids=None, "
    "tac_n_iter=None, tac_micro_threshold=None, tac_small_threshold=None, pq_sample_size=None, "
    "pq_n_iter=None, normalize=None, pq_seed=None, hnsw_m=None, ef_construction=None, "
    "pq_subspaces=32, center_dataset=True, quiet=False)\n--\n\n"
    "Build a Orvanel index from in-memory numpy arrays (full pipeline: TAC \xe2\x86\x92 PQ "
    "\xe2\x86\x92 HNSW).\n"
    "\n"
    "Equivalent to `build()` but accepts numpy arrays instead of file paths.\n"
    "Supports memory-mapped arrays (`np.load(..., mmap_mode='r')`) to minimise RAM\n"
    "usage during construction \xe2\x80\x94 data is read from the buffer with a single copy.\n"
    "\n"
    "`vectors` must be f16 and C-contiguous.  Cast with `.astype(np.float16)` if "
    "needed." ORVANEL_SUBSPACES_DOC ORVANEL_QUIET_DOC;

// Lists no TAC options and no center_dataset, matching kBuildFromTacParams.
const char kBuildFromTacDoc[] =
    "build_from_tac($cls, vectors_path, token_ids_path, doclens_path, centroids_path, "
    "assignments_path, *, pq_sample_size=None, pq_n_iter=None, normalize=None, pq_seed=None, "
    "hnsw_m=None, ef_construction=None, pq_subspaces=32, quiet=False)\n--\n\n"
    "Build a Orvanel index using pre-computed coarse centroids and assignments.\n"
    "Skips the TAC step.  Useful for isolating retrieval differences between\n"
    "clustering and residual encoding." ORVANEL_SUBSPACES_DOC ORVANEL_QUIET_DOC;

#undef ORVANEL_SUBSPACES_DOC
#undef ORVANEL_QUIET_DOC

}  // namespace orvanel::py
