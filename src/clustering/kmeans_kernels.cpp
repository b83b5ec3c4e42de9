// Chooses the k-means kernels: the same instruction-set level as the similarity kernels, so one
// process never mixes levels. Compiled for the baseline; it runs no kernel code itself.
#include "clustering/kmeans_kernels.hpp"

namespace orvanel::detail {

const KMeansKernelTable* kmeans_kernels_for(Isa isa) {
  if (kernels_for(isa) == nullptr) return nullptr;
  switch (isa) {
    case Isa::portable:
      return &portable_kmeans_kernel_table;
    case Isa::avx2:
      return &avx2_kmeans_kernel_table;
    case Isa::avx512:
      return &avx512_kmeans_kernel_table;
  }
  return nullptr;
}

const KMeansKernelTable& kmeans_kernels() {
  static const KMeansKernelTable& chosen = *kmeans_kernels_for(kernels().isa);
  return chosen;
}

}  // namespace orvanel::detail
