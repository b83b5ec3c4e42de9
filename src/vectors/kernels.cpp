// Chooses the kernel table for this CPU. Compiled for the baseline instruction set: it only reads
// CPU features and hands out tables, it runs no kernel code itself.
#include "vectors/kernels.hpp"

#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel {
namespace {

bool cpu_has(Isa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
             __builtin_cpu_supports("f16c");
    case Isa::avx512:
      // The AVX-512 kernels also use the FMA and F16C forms of 128/256-bit registers.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
             cpu_has(Isa::avx2);
  }
  return false;
}

const KernelTable& select_kernels() {
  for (Isa isa : {Isa::avx512, Isa::avx2}) {
    if (const KernelTable* table = kernels_for(isa)) return *table;
  }
  return detail::portable_kernel_table;
}

void check_lengths(const char* kernel, size_t a, size_t b) {
  if (a != b) throw InternalFault(format("{}: vector lengths differ ({} != {})", kernel, a, b));
}

}  // namespace

const KernelTable* kernels_for(Isa isa) {
  if (!cpu_has(isa)) return nullptr;
  switch (isa) {
    case Isa::portable:
      return &detail::portable_kernel_table;
    case Isa::avx2:
      return &detail::avx2_kernel_table;
    case Isa::avx512:
      return &detail::avx512_kernel_table;
  }
  return nullptr;
}

const KernelTable& kernels() {
  static const KernelTable& chosen = select_kernels();
  return chosen;
}

float dot_f32_f16(std::span<const float> q, std::span<const f16> v) {
  check_lengths("dot_f32_f16", q.size(), v.size());
  return kernels().dot_f32_f16(q.data(), v.data(), q.size());
}

float dot_f16_f16(std::span<const f16> a, std::span<const f16> b) {
  check_lengths("dot_f16_f16", a.size(), b.size());
  return kernels().dot_f16_f16(a.data(), b.data(), a.size());
}

float l2sq_f32(std::span<const float> a, std::span<const float> b) {
  check_lengths("l2sq_f32", a.size(), b.size());
  return kernels().l2sq_f32(a.data(), b.data(), a.size());
}

float dot_f32_f32(std::span<const float> a, std::span<const float> b) {
  check_lengths("dot_f32_f32", a.size(), b.size());
  return kernels().dot_f32_f32(a.data(), b.data(), a.size());
}

}  // namespace orvanel
