#include "python/py_build.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graphs/hnsw.hpp"
#include "io/npy_reader.hpp"
#include "orvanel/build.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "quantization/pq.hpp"
#include "quantization/pq_subspaces.hpp"
#include "support/errors.hpp"
#include "support/output.hpp"
#include "support/text.hpp"
#include "tac/build_params.hpp"
#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::py {

namespace {

constexpr uint64_t kMinCorpusTokens = 256;
// Document ids are u32 and the largest one is the padding id of search results.
constexpr uint64_t kMaxDocuments = UINT32_MAX;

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
constexpr Signature kBuild{"build", kBuildParams};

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
constexpr Signature kBuildFromTac{"build_from_tac", kBuildFromTacParams};

#undef ORVANEL_TAC_OPTIONS
#undef ORVANEL_PQ_OPTIONS

// Options as given; an omitted or None one takes the default of BuildConfig, their one home.
struct TacOptions {
  std::optional<uint64_t> total_centroids;
  uint64_t n_iter;
  std::optional<uint64_t> micro_threshold;
  std::optional<uint64_t> small_threshold;
};

struct PipelineOptions {
  uint64_t pq_sample_size;
  uint64_t pq_n_iter;
  bool normalize;
  uint64_t pq_seed;
  uint64_t hnsw_m;
  uint64_t ef_construction;
  uint64_t pq_subspaces;  // as requested; resolve_subspaces decides
};

TacOptions convert_tac_options(const BoundArgs& bound) {
  const BuildConfig defaults;
  TacOptions options;
  options.total_centroids = bound.optional("total_centroids", to_u64);
  options.n_iter = bound.optional("tac_n_iter", to_u64).value_or(defaults.tac_n_iter);
  options.micro_threshold = bound.optional("tac_micro_threshold", to_u64);
  options.small_threshold = bound.optional("tac_small_threshold", to_u64);
  return options;
}

PipelineOptions convert_pipeline_options(const BoundArgs& bound) {
  const BuildConfig defaults;
  PipelineOptions options;
  options.pq_sample_size =
      bound.optional("pq_sample_size", to_u64).value_or(defaults.pq_sample_size);
  options.pq_n_iter = bound.optional("pq_n_iter", to_u64).value_or(defaults.pq_n_iter);
  options.normalize = bound.optional("normalize", to_bool).value_or(defaults.normalize);
  options.pq_seed = bound.optional("pq_seed", to_u64).value_or(*defaults.pq_seed);
  options.hnsw_m = bound.optional("hnsw_m", to_u64).value_or(defaults.hnsw_m);
  options.ef_construction =
      bound.optional("ef_construction", to_u64).value_or(defaults.ef_construction);
  options.pq_subspaces = bound.or_default("pq_subspaces", to_u64, defaults.pq_subspaces);
  return options;
}

// Options that would only fail deep inside the pipeline, after minutes of clustering, are
// refused before it starts; the documented input checks and warnings come first.
void check_pipeline_options(const PipelineOptions& options) {
  // k-means keeps the centres of its best iteration: with none there is nothing to encode with.
  if (options.pq_n_iter == 0) throw value_error("pq_n_iter must be at least 1");
  check_hnsw_m(options.hnsw_m);
}

void check_tac_options(const TacOptions& options, const BuildConfig& config) {
  if (options.n_iter == 0) throw value_error("tac_n_iter must be at least 1");
  // A budget of 0 leaves the tokens without centroids to be assigned to.
  if (config.total_centroids == 0) throw value_error("total_centroids must be at least 1");
}

// The number of PQ subspaces is chosen in two steps, because the rule depends on the vector
// dimension, which the file-based methods learn only from the corpus. A value that no dimension
// allows warns at once, where the warning has always come (before the inputs are read); any
// other waits for resolve_subspaces.
struct SubspaceRequest {
  uint64_t requested;
  bool warned = false;
};

// The reason states the rule of pq_subspaces_supported, with the dimension once it is known.
void warn_unsupported_subspaces(SubspaceRequest& request, std::optional<uint64_t> dim) {
  request.warned = true;
  const std::string dimension = dim ? format(" ({})", *dim) : std::string();
  warn(
      format("pq_subspaces={} requested but M must be at least {} and divide the vector "
             "dimension{}; proceeding with M={}.  Results will reflect M={}, not M={}.",
             request.requested, kMinPqSubspaces, dimension, kDefaultPqSubspaces,
             kDefaultPqSubspaces, request.requested));
}

SubspaceRequest request_subspaces(uint64_t requested) {
  SubspaceRequest request{requested};
  // A value is allowed for some dimension exactly when it is allowed for itself as the dimension.
  if (requested != kDefaultPqSubspaces && !pq_subspaces_supported(requested, requested)) {
    warn_unsupported_subspaces(request, std::nullopt);
  }
  return request;
}

// The requested number where the rule allows it on vectors of `dim` elements, else the default,
// after the warning (given once). The default is never warned about: a dimension it does not
// divide is refused by check_corpus_shape.
uint64_t resolve_subspaces(SubspaceRequest& request, uint64_t dim) {
  if (request.requested == kDefaultPqSubspaces) return kDefaultPqSubspaces;
  if (pq_subspaces_supported(dim, request.requested)) return request.requested;
  if (!request.warned) warn_unsupported_subspaces(request, dim);
  return kDefaultPqSubspaces;
}

void check_corpus_size(uint64_t n_tokens) {
  if (n_tokens < kMinCorpusTokens) {
    throw value_error(
        format("Corpus has only {} token(s), but PQ codebook training requires at least {} tokens. "
               "Please provide a larger corpus.",
               n_tokens, kMinCorpusTokens));
  }
}

// The pipeline divides by the dimension, the quantizer splits every token into n_subspaces equal
// sub-vectors, and document ids are u32: all three are checked before the pipeline, which would
// otherwise fail on them only after clustering (the divisibility one with the quantizer's own
// message).
void check_corpus_shape(uint64_t dim, uint64_t n_docs, uint64_t n_subspaces) {
  if (dim == 0) throw value_error("vectors must have at least one column");
  if (dim % n_subspaces != 0) {
    throw value_error(format("token_dim ({}) must be divisible by M ({})", dim, n_subspaces));
  }
  if (n_docs > kMaxDocuments) {
    throw value_error(
        format("corpus has {} documents, but at most {} are supported (document "
               "ids are 32-bit)",
               n_docs, kMaxDocuments));
  }
}

void fill_pipeline_config(const PipelineOptions& options, uint64_t n_subspaces,
                          BuildConfig& config) {
  config.pq_sample_size = options.pq_sample_size;
  config.pq_subspaces = n_subspaces;
  config.pq_n_iter = options.pq_n_iter;
  config.normalize = options.normalize;
  config.pq_seed = options.pq_seed;
  config.hnsw_m = options.hnsw_m;
  config.ef_construction = options.ef_construction;
}

// Resolves the TAC budget and thresholds from the ids and issues the saturation warning.
void fill_tac_config(const TacOptions& options, const AutoBuildParams& params,
                     BuildConfig& config) {
  if (params.warning) warn(*params.warning);
  config.total_centroids = params.total_centroids;
  config.tac_micro_threshold = params.micro_threshold;
  config.tac_small_threshold = params.small_threshold;
  config.tac_n_iter = options.n_iter;
}

PyRef wrap(Orvanel index) {
  return new_orvanel_object(std::make_shared<const Orvanel>(std::move(index)));
}

Orvanel run_build_index(RawCorpus corpus, const BuildConfig& config) {
  AllowThreadsInterruptible unlocked;
  return build_index(std::move(corpus), config);
}

}  // namespace

CorpusArrayViews check_corpus_arrays(const ArrayRef<uint16_t, 2>& vectors,
                                     const ArrayRef<uint32_t, 1>& token_ids,
                                     const ArrayRef<int32_t, 1>& doclens) {
  CorpusArrayViews views;
  vectors.require_c_contiguous(c_contiguous_message("vectors"));
  views.vectors = vectors.as_slice(slice_message("vectors"));
  views.n_tokens = vectors.dim(0);
  views.dim = vectors.dim(1);

  token_ids.require_c_contiguous(
      c_contiguous_message("token_ids must be C-contiguous", "token_ids"));
  views.token_ids = token_ids.as_slice(slice_message("token_ids"));
  if (views.token_ids.size() != views.n_tokens) {
    throw value_error(
        format("token_ids length ({}) != n_tokens ({})", views.token_ids.size(), views.n_tokens));
  }

  doclens.require_c_contiguous(c_contiguous_message("doclens must be C-contiguous", "doclens"));
  views.doclens = doclens.as_slice(slice_message("doclens"));
  uint64_t sum = 0;
  for (const int32_t len : views.doclens) {
    if (len < 0) throw value_error("doclens must be non-negative");
    sum += uint64_t(len);  // at most 2^31 entries of 2^31: no wrap
  }
  if (sum != views.n_tokens) {
    throw value_error(format("sum(doclens)={} != n_tokens={}", sum, views.n_tokens));
  }
  return views;
}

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
    const BoundArgs bound = bind(kBuild, args, nargs, kwnames);
    const std::string vectors_path = bound.required("vectors_path", to_path);
    const std::string token_ids_path = bound.required("token_ids_path", to_path);
    const std::string doclens_path = bound.required("doclens_path", to_path);
    const TacOptions tac = convert_tac_options(bound);
    const PipelineOptions pipeline = convert_pipeline_options(bound);
    const bool center = bound.or_default("center_dataset", to_bool, BuildConfig{}.center_dataset);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    SubspaceRequest subspaces = request_subspaces(pipeline.pq_subspaces);
    Corpus corpus = read_corpus(vectors_path, token_ids_path, doclens_path);
    const uint64_t n_subspaces =
        resolve_subspaces(subspaces, corpus.dataset.encoder().output_dim());
    check_corpus_size(corpus.token_ids.size());

    BuildConfig config;
    fill_tac_config(
        tac,
        compute_build_params(std::span<const uint64_t>(corpus.token_ids), tac.total_centroids,
                             tac.micro_threshold, tac.small_threshold),
        config);
    check_tac_options(tac, config);
    check_corpus_shape(corpus.dataset.encoder().output_dim(), corpus.dataset.n_groups(),
                       n_subspaces);
    check_pipeline_options(pipeline);
    fill_pipeline_config(pipeline, n_subspaces, config);
    config.center_dataset = center;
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
    const TacOptions tac = convert_tac_options(bound);
    const PipelineOptions pipeline = convert_pipeline_options(bound);
    const bool center = bound.or_default("center_dataset", to_bool, BuildConfig{}.center_dataset);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    SubspaceRequest subspaces = request_subspaces(pipeline.pq_subspaces);
    const uint64_t n_subspaces = resolve_subspaces(subspaces, vectors.dim(1));
    check_corpus_size(token_ids.size());

    // Float16 vectors are taken as the same bits as their uint16 view.
    const CorpusArrayViews arrays = check_corpus_arrays(vectors, token_ids, doclens);
    const uint64_t dim = arrays.dim;
    const std::span<const uint32_t> ids = arrays.token_ids;
    const std::span<const int32_t> lengths = arrays.doclens;

    // The only copies of the caller's arrays, all made before the saturation warning below: a
    // warning hook is Python code that may change or even free them.
    Buffer<f16> values = copy_f16(arrays.vectors);
    std::vector<uint64_t> offsets(lengths.size() + 1, 0);
    for (size_t i = 0; i < lengths.size(); ++i) {
      offsets[i + 1] = offsets[i] + uint64_t(lengths[i]) * dim;
    }
    BuildConfig config;
    config.token_ids.assign(ids.begin(), ids.end());
    fill_tac_config(
        tac,
        compute_build_params(ids, tac.total_centroids, tac.micro_threshold, tac.small_threshold),
        config);
    check_tac_options(tac, config);
    check_corpus_shape(dim, lengths.size(), n_subspaces);
    check_pipeline_options(pipeline);
    fill_pipeline_config(pipeline, n_subspaces, config);
    config.center_dataset = center;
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
    const PipelineOptions pipeline = convert_pipeline_options(bound);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    SubspaceRequest subspaces = request_subspaces(pipeline.pq_subspaces);
    Corpus corpus = read_corpus(vectors_path, token_ids_path, doclens_path);
    const uint64_t dim = corpus.dataset.encoder().output_dim();
    const uint64_t n_subspaces = resolve_subspaces(subspaces, dim);
    const uint64_t n_tokens = corpus.token_ids.size();
    check_corpus_size(n_tokens);
    const F32Matrix centroids = read_f32_2d_npy(centroids_path);
    const std::vector<uint64_t> assignments = read_assignments_npy(assignments_path, n_tokens);

    check_corpus_shape(dim, corpus.dataset.n_groups(), n_subspaces);
    check_pipeline_options(pipeline);
    // A centroid table of another width, or an assignment naming a missing centroid, would make
    // the pipeline read outside the table: both are refused here, before any work.
    if (centroids.cols != dim) {
      throw value_error(
          format("centroids have {} columns, but the vectors have dim={}", centroids.cols, dim));
    }
    for (size_t i = 0; i < assignments.size(); ++i) {
      if (assignments[i] >= centroids.rows) {
        throw value_error(
            format("assignments[{}] = {} is not a centroid id (there are {} "
                   "centroids)",
                   i, assignments[i], centroids.rows));
      }
    }
    std::vector<f16> centroids_f16(centroids.values.size());
    kernels().narrow_f32(centroids.values.data(), centroids_f16.data(), centroids_f16.size());

    BuildConfig config;
    fill_pipeline_config(pipeline, n_subspaces, config);
    config.center_dataset = false;
    config.tac_micro_threshold = std::nullopt;
    config.tac_small_threshold = std::nullopt;
    config.token_ids = std::move(corpus.token_ids);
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
