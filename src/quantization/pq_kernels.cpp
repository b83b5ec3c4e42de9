// Chooses the PQ kernels: the same instruction-set level as the similarity kernels, so one process
// never mixes levels. Compiled for the baseline; it runs no kernel code itself.
#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {

const PqKernelTable* pq_kernels_for(Isa isa) {
  if (kernels_for(isa) == nullptr) return nullptr;
  switch (isa) {
    case Isa::portable:
      return &portable_pq_kernel_table;
    case Isa::avx2:
      return &avx2_pq_kernel_table;
    case Isa::avx512:
      return &avx512_pq_kernel_table;
  }
  return nullptr;
}

const PqKernelTable& pq_kernels() {
  static const PqKernelTable& chosen = *pq_kernels_for(kernels().isa);
  return chosen;
}

}  // namespace orvanel::detail
