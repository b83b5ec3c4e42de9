// The body of the x86 k-means kernels, shared by kmeans_kernels_avx2.cpp and
// kmeans_kernels_avx512.cpp. Each of them includes it inside its own anonymous namespace, so the
// body is compiled once per instruction-set level with that file's flags, and no copy can leak
// to another level (or to baseline code) through the linker.
//
// The including file defines before the include:
//   kTileRows               rows scored together by nearest_centres;
//   nearest_tile<R>(rows, dim, blocks, n_blocks, first_centre, best, best_index)
//                           one tile of R rows against all blocks, false on a NaN distance.
//
// Not a header of its own: no include guard, and it must not be included anywhere else.

// Calls f.template operator()<N>() with N = n (1 <= n <= R): the kernel sized for a count known
// only at run time (the rows of a last tile, the vectors of a row segment).
template <size_t R, class F>
inline auto with_count(size_t n, F f) {
  if constexpr (R > 1) {
    if (n < R) return with_count<R - 1>(n, f);
  }
  return f.template operator()<R>();
}

bool nearest_centres(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                     size_t n_blocks, uint32_t first_centre, float* best, uint32_t* best_index) {
  bool ok = true;
  size_t r = 0;
  for (; r + kTileRows <= n_rows; r += kTileRows) {
    ok &= nearest_tile<kTileRows>(rows + r * dim, dim, blocks, n_blocks, first_centre, best + r,
                                  best_index + r);
  }
  if (r < n_rows) {
    ok &= with_count<kTileRows - 1>(n_rows - r, [&]<size_t R>() {
      return nearest_tile<R>(rows + r * dim, dim, blocks, n_blocks, first_centre, best + r,
                             best_index + r);
    });
  }
  return ok;
}

// Starts the screening of rows r0 .. r0 + tile - 1: every lane of a row's running (least, index,
// second least) takes the row's values so far, and the rows are transposed into `xt`
// (xt[d * tile + r]) so that every broadcast is one pointer plus a constant.
inline void start_screen_tile(const float* rows, size_t r0, size_t tile, size_t dim,
                              const float* best, const uint32_t* best_index, const float* second,
                              float* kept, uint32_t* kept_index, float* kept2, float* xt) {
  for (size_t r = 0; r < tile; ++r) {
    for (size_t j = 0; j < kCentreBlock; ++j) {
      kept[r * kCentreBlock + j] = best[r0 + r];
      kept_index[r * kCentreBlock + j] = best_index[r0 + r];
      kept2[r * kCentreBlock + j] = second[r0 + r];
    }
  }
  for (size_t r = 0; r < tile; ++r) {
    for (size_t d = 0; d < dim; ++d) xt[d * tile + r] = rows[(r0 + r) * dim + d];
  }
}
