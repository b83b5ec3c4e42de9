// The build pipeline: from a corpus of f16 token vectors to an Orvanel index.
//
//   build_index           centre (optional) -> Token-Aware Clustering -> build_from_coarse
//   build_index_from_tac  precomputed centroids and assignments -> build_from_coarse
//   build_from_coarse     PQ training sample -> quantizer training -> encoding -> HNSW over
//                         the centroids -> inverted lists
//
// Every step prints its progress line on standard output. The build is reproducible: the same
// corpus and configuration give the same index whatever the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanel/index.hpp"
#include "quantization/pq_subspaces.hpp"
#include "tac/tac.hpp"
#include "vectors/f16.hpp"
#include "vectors/multivec_dataset.hpp"

namespace orvanel {

// The resolved build parameters. The defaults here are those of every entry point: the Python
// methods take an omitted or None option from a default BuildConfig.
struct BuildConfig {
  std::optional<uint64_t> tac_micro_threshold;
  std::optional<uint64_t> tac_small_threshold;
  std::optional<uint64_t> pq_seed = 42;
  std::vector<uint64_t> token_ids;
  uint64_t total_centroids = 0;
  uint64_t tac_n_iter = TacConfig{}.n_iter;
  uint64_t pq_sample_size = 10'000'000;
  uint64_t pq_n_iter = 10;
  // PQ subspaces M (code bytes per token); the entry points choose it by pq_subspaces_supported.
  uint64_t pq_subspaces = kDefaultPqSubspaces;
  uint64_t hnsw_m = 32;
  uint64_t ef_construction = 1500;
  bool normalize = true;
  bool center_dataset = true;
};

// The raw corpus: one group per document, offsets in f16 elements, dimension = the encoder's.
using RawCorpus = MultiVectorDatasetGeneric<f16, DenseScalarEncoder>;

// Runs the whole pipeline. The corpus is taken by value because centring rewrites its values in
// place rather than holding a second corpus-sized buffer.
Orvanel build_index(RawCorpus corpus, const BuildConfig& config);

// centroids: n_centroids x dim f16 values; assignments: one centroid id per token. The corpus is
// never centred.
//
// Both entry points refuse a NaN or infinite vector or centroid value with an Error (value)
// naming its row and column, before any training.
Orvanel build_index_from_tac(const RawCorpus& corpus, std::span<const f16> centroids,
                             uint64_t n_centroids, std::span<const uint64_t> assignments,
                             const BuildConfig& config);

// values: n_tokens x dim f16 values of the documents back to back; doclens: tokens per document.
Orvanel build_from_coarse(std::span<const f16> values, uint64_t dim,
                          std::span<const uint64_t> doclens, std::span<const f16> centroids,
                          uint64_t n_centroids, std::span<const uint64_t> assignments,
                          const BuildConfig& config);

// Replaces every value x of row r, dimension j, by f16(f32(x) - mean[j]) (rounding to nearest
// even): the centring of a build, applied also to the documents added to a centred index.
// values: n x dim f16, mean: dim values.
void centre_in_place(std::span<f16> values, uint64_t dim, std::span<const float> mean);

namespace build_detail {

// The token positions the quantizer is trained on, ascending: all of them when sample_size
// covers the corpus, else a sample stratified by token type (exposed for tests).
std::vector<uint64_t> select_pq_sample(std::span<const f16> values, uint64_t dim,
                                       std::span<const uint64_t> token_ids,
                                       std::span<const f16> centroids,
                                       std::span<const uint64_t> assignments, uint64_t sample_size,
                                       bool normalize);

// Per-stratum quotas of the sample: the floor of each ideal quota, then one more for the groups
// with the largest fractional parts while units remain (exposed for tests).
std::vector<uint64_t> sample_quotas(std::span<const double> weights,
                                    std::span<const uint64_t> group_sizes, uint64_t sample_size,
                                    uint64_t n_tokens);

}  // namespace build_detail

}  // namespace orvanel
