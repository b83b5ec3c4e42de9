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

// A span form: the kernel of kernels() over two spans of equal length.
template <auto kKernel, class A, class B>
float checked_call(const char* kernel, std::span<const A> a, std::span<const B> b) {
  if (a.size() != b.size()) {
    throw InternalFault(format("{}: vector lengths differ ({} != {})", kernel, a.size(), b.size()));
  }
  return (kernels().*kKernel)(a.data(), b.data(), a.size());
}

}  // namespace

const KernelTable* kernels_for(Isa isa) {
  if (!cpu_has(isa)) return nullptr;
  return detail::table_of_level(isa, detail::portable_kernel_table, detail::avx2_kernel_table,
                                detail::avx512_kernel_table);
}

const KernelTable& kernels() {
  static const KernelTable& chosen = select_kernels();
  return chosen;
}

float dot_f32_f16(std::span<const float> q, std::span<const f16> v) {
  return checked_call<&KernelTable::dot_f32_f16>("dot_f32_f16", q, v);
}
float dot_f16_f16(std::span<const f16> a, std::span<const f16> b) {
  return checked_call<&KernelTable::dot_f16_f16>("dot_f16_f16", a, b);
}
float l2sq_f32(std::span<const float> a, std::span<const float> b) {
  return checked_call<&KernelTable::l2sq_f32>("l2sq_f32", a, b);
}
float dot_f32_f32(std::span<const float> a, std::span<const float> b) {
  return checked_call<&KernelTable::dot_f32_f32>("dot_f32_f32", a, b);
}

}  // namespace orvanel
