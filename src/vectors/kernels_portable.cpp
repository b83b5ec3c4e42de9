// The portable kernels: plain C++ with std::fma, in exactly the summation order the SIMD paths
// use (see kernels.hpp), so that they serve as the bit-exact oracle of the faster paths.
#include <cmath>

#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

// Sums step(i, acc) over [0, d) in the shared lane order; step(i, acc) returns
// fma(x_i, y_i, acc) for the kernel's operands x, y.
template <class Step>
float lane_ordered_sum(size_t d, Step step) {
  float lanes[32] = {};
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    for (size_t j = 0; j < 32; ++j) lanes[j] = step(i + j, lanes[j]);
  }
  for (size_t j = 0; j < 16; ++j) lanes[j] = lanes[j] + lanes[j + 16];
  if (i + 16 <= d) {
    for (size_t j = 0; j < 16; ++j) lanes[j] = step(i + j, lanes[j]);
    i += 16;
  }
  for (size_t j = 0; j < 8; ++j) lanes[j] = lanes[j] + lanes[j + 8];
  if (i + 8 <= d) {
    for (size_t j = 0; j < 8; ++j) lanes[j] = step(i + j, lanes[j]);
    i += 8;
  }
  for (size_t j = 0; j < 4; ++j) lanes[j] = lanes[j] + lanes[j + 4];
  if (i + 4 <= d) {
    for (size_t j = 0; j < 4; ++j) lanes[j] = step(i + j, lanes[j]);
    i += 4;
  }
  float sum = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  for (; i < d; ++i) sum = step(i, sum);
  return sum;
}

float dot_f32_f16(const float* q, const f16* v, size_t d) {
  return lane_ordered_sum(
      d, [&](size_t i, float acc) { return std::fma(q[i], f16_to_f32(v[i]), acc); });
}

float dot_f16_f16(const f16* a, const f16* b, size_t d) {
  return lane_ordered_sum(
      d, [&](size_t i, float acc) { return std::fma(f16_to_f32(a[i]), f16_to_f32(b[i]), acc); });
}

float l2sq_f32(const float* a, const float* b, size_t d) {
  return lane_ordered_sum(d, [&](size_t i, float acc) {
    const float diff = a[i] - b[i];
    return std::fma(diff, diff, acc);
  });
}

float dot_f32_f32(const float* a, const float* b, size_t d) {
  return lane_ordered_sum(d, [&](size_t i, float acc) { return std::fma(a[i], b[i], acc); });
}

void widen_f16(const f16* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = f16_to_f32(in[i]);
}

void narrow_f32(const float* in, f16* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = f32_to_f16(in[i]);
}

void dot_f32_f16_rows(const float* q, const f16* rows, size_t n, size_t d, float* out) {
  for (size_t r = 0; r < n; ++r) out[r] = dot_f32_f16(q, rows + r * d, d);
}

void dot_f32_f16_gathered(const float* q, const f16* const* rows, size_t n, size_t d, float* out) {
  for (size_t r = 0; r < n; ++r) out[r] = dot_f32_f16(q, rows[r], d);
}

}  // namespace

namespace detail {
constinit const KernelTable portable_kernel_table = {
    Isa::portable, "portable", &dot_f32_f16, &dot_f16_f16,      &l2sq_f32,
    &dot_f32_f32,  &widen_f16, &narrow_f32,  &dot_f32_f16_rows, &dot_f32_f16_gathered,
};
}  // namespace detail

}  // namespace orvanel
