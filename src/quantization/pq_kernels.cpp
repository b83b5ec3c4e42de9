// Chooses the PQ kernels, at the level of the similarity kernels. Compiled for the baseline; it
// runs no kernel code itself.
#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {

const PqKernelTable* pq_kernels_for(Isa isa) {
  return family_table_for(isa, portable_pq_kernel_table, avx2_pq_kernel_table,
                          avx512_pq_kernel_table);
}

const PqKernelTable& pq_kernels() {
  return chosen_family_table(&pq_kernels_for);
}

}  // namespace orvanel::detail
