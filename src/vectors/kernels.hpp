// Similarity kernels over f32 and f16 vectors, with one implementation per instruction-set level.
//
// The table of kernels is chosen once, on the first call to kernels(), from the CPU's features:
// AVX-512 (F, BW, DQ, VL), else AVX2 with FMA and F16C, else the portable C++ kernels. Call sites
// fetch the table (once per loop, not per element) and never test CPU features themselves.
//
// Arithmetic. Every f16 is widened exactly to f32 and every product is added with a fused
// multiply-add in f32. All paths sum in the same order, so every path returns the same bits as the
// portable one; callers may still only rely on agreement within rounding, because the order is
// free to change. That order: 32 lane accumulators over blocks of 32 elements (lane j takes
// elements j, j + 32, ...), folded to 16 lanes (j + 16 onto j), one 16-element step, folded to 8,
// one 8-element step, folded to 4, one 4-element step, then (l0 + l2) + (l1 + l3), then the last
// 0 to 3 elements one by one. With d = 0 every kernel returns 0.
//
// Larger dot products mean more similar; smaller l2sq_f32 means closer.
#pragma once

#include <cstddef>
#include <span>

#include "vectors/f16.hpp"

namespace orvanel {

enum class Isa { portable, avx2, avx512 };

struct KernelTable {
  Isa isa;
  const char* name;  // "portable", "avx2" or "avx512"
  float (*dot_f32_f16)(const float* q, const f16* v, size_t d);
  float (*dot_f16_f16)(const f16* a, const f16* b, size_t d);
  float (*l2sq_f32)(const float* a, const float* b, size_t d);
  float (*dot_f32_f32)(const float* a, const float* b, size_t d);
  // Exact widening of n values.
  void (*widen_f16)(const f16* in, float* out, size_t n);
  // Rounds n values to nearest, ties to even: the same bits as f32_to_f16 for every input.
  void (*narrow_f32)(const float* in, f16* out, size_t n);
  // Scores one f32 query against n rows of f16 (row-major, stride d):
  // out[i] = dot_f32_f16(q, rows + i * d, d), bit for bit.
  void (*dot_f32_f16_rows)(const float* q, const f16* rows, size_t n, size_t d, float* out);
  // The same over rows anywhere in memory (a graph's neighbours):
  // out[i] = dot_f32_f16(q, rows[i], d), bit for bit.
  void (*dot_f32_f16_gathered)(const float* q, const f16* const* rows, size_t n, size_t d,
                               float* out);
};

// The table for this CPU, chosen on first use.
const KernelTable& kernels();

// The table of one instruction-set level, or nullptr when this CPU (or this build) lacks it. For
// tests and benchmarks that compare the paths.
const KernelTable* kernels_for(Isa isa);

// Span forms through kernels(). The two spans must have equal length (InternalFault otherwise).
float dot_f32_f16(std::span<const float> q, std::span<const f16> v);
float dot_f16_f16(std::span<const f16> a, std::span<const f16> b);
float l2sq_f32(std::span<const float> a, std::span<const float> b);
float dot_f32_f32(std::span<const float> a, std::span<const float> b);

// The tables defined by the per-level translation units; kernels_for() decides which can run.
namespace detail {
extern const KernelTable portable_kernel_table;
extern const KernelTable avx2_kernel_table;
extern const KernelTable avx512_kernel_table;

// Of one kernel family's three tables, the one of level `isa`.
template <class Table>
const Table* table_of_level(Isa isa, const Table& portable, const Table& avx2,
                            const Table& avx512) {
  switch (isa) {
    case Isa::portable:
      return &portable;
    case Isa::avx2:
      return &avx2;
    case Isa::avx512:
      return &avx512;
  }
  return nullptr;
}

// The same, or nullptr when kernels_for(isa) is: every family runs at the level of the similarity
// kernels, so one process never mixes levels.
template <class Table>
const Table* family_table_for(Isa isa, const Table& portable, const Table& avx2,
                              const Table& avx512) {
  if (kernels_for(isa) == nullptr) return nullptr;
  return table_of_level(isa, portable, avx2, avx512);
}

// A family's table for this CPU, chosen on first use from its family_table_for.
template <class Table>
const Table& chosen_family_table(const Table* (*table_for)(Isa)) {
  static const Table& chosen = *table_for(kernels().isa);
  return chosen;
}
}  // namespace detail

}  // namespace orvanel
