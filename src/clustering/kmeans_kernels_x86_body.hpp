// The body of the x86 k-means kernels, shared by kmeans_kernels_avx2.cpp and
// kmeans_kernels_avx512.cpp. Each of them includes it inside its own anonymous namespace, so the
// body is compiled once per instruction-set level with that file's flags, and no copy can leak
// to another level (or to baseline code) through the linker.
//
// The including file defines before the include:
//   kTileRows               rows scored together by nearest_centres;
//   nearest_tile<R>(rows, dim, blocks, n_blocks, first_centre, best, best_index)
//                           one tile of R rows against all blocks, false on a NaN distance;
//   kScreenTileRows         rows screened together by screen_centres;
//   screen_tile<R>(xt, row_norms, dim, block, norms, first, kept, kept_index, kept2)
//                           R rows (transposed in xt) against one block of centres, whose first
//                           is centre `first`, merged into the lane-wise running (least, index,
//                           second least); false on a NaN estimate;
//   reduce_screen(kept, kept_index, kept2, best, best_index, second)
//                           one row's result from its lanes.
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

bool screen_centres(const float* rows, const float* row_norms, size_t n_rows, size_t dim,
                    const float* blocks, const float* block_norms, size_t n_blocks,
                    uint32_t first_centre, float* best, uint32_t* best_index, float* second,
                    float* scratch) {
  alignas(64) float kept[kScreenTileRows * kCentreBlock];
  alignas(64) uint32_t kept_index[kScreenTileRows * kCentreBlock];
  alignas(64) float kept2[kScreenTileRows * kCentreBlock];
  bool ok = true;
  for (size_t r0 = 0; r0 < n_rows; r0 += kScreenTileRows) {
    const size_t tile = n_rows - r0 < kScreenTileRows ? n_rows - r0 : kScreenTileRows;
    start_screen_tile(rows, r0, tile, dim, best, best_index, second, kept, kept_index, kept2,
                      scratch);
    const float* xn = row_norms + r0;
    for (size_t b = 0; b < n_blocks; ++b) {
      const uint32_t first = first_centre + uint32_t(b * kCentreBlock);
      const float* block = blocks + b * dim * kCentreBlock;
      const float* norms = block_norms + b * kCentreBlock;
      if (tile == kScreenTileRows) {
        ok &= screen_tile<kScreenTileRows>(scratch, xn, dim, block, norms, first, kept, kept_index,
                                           kept2);
      } else {
        ok &= with_count<kScreenTileRows - 1>(tile, [&]<size_t R>() {
          return screen_tile<R>(scratch, xn, dim, block, norms, first, kept, kept_index, kept2);
        });
      }
    }
    for (size_t r = 0; r < tile; ++r) {
      reduce_screen(kept + r * kCentreBlock, kept_index + r * kCentreBlock,
                    kept2 + r * kCentreBlock, best + r0 + r, best_index + r0 + r, second + r0 + r);
    }
  }
  return ok;
}

// out[r] = |row r|^2 (any order: it only feeds the screening bound), in 8 lanes on every level:
// next to the screening itself its cost is small.
void screen_norms(const float* rows, size_t n_rows, size_t dim, float* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows + r * dim;
    __m256 acc = _mm256_setzero_ps();
    size_t d = 0;
    for (; d + 8 <= dim; d += 8) {
      const __m256 v = _mm256_loadu_ps(x + d);
      acc = _mm256_fmadd_ps(v, v, acc);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    for (; d < dim; ++d) sum += x[d] * x[d];
    out[r] = sum;
  }
}
