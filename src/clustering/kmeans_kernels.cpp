// Chooses the k-means kernels, at the level of the similarity kernels. Compiled for the baseline;
// it runs no kernel code itself.
#include "clustering/kmeans_kernels.hpp"

namespace orvanel::detail {

const KMeansKernelTable* kmeans_kernels_for(Isa isa) {
  return family_table_for(isa, portable_kmeans_kernel_table, avx2_kmeans_kernel_table,
                          avx512_kmeans_kernel_table);
}

const KMeansKernelTable& kmeans_kernels() {
  return chosen_family_table(&kmeans_kernels_for);
}

}  // namespace orvanel::detail
