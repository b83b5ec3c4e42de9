// The register operations of the x86 kernel bodies (vectors/kernels_x86_body.hpp,
// quantization/pq_kernels_x86_body.hpp), one name per operation, overloaded by register type, so
// that a body is written once for every register width. The operations on 512-bit registers exist
// only where the including file is compiled for AVX-512.
//
// Included by those bodies inside the anonymous namespace of each per-level file, so every
// operation is that level's own copy and none can leak to another level (or to baseline code)
// through the linker. Not a header of its own: no include guard, and it must not be included
// anywhere else.

inline __m256 load8_f16(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m128 load4_f16(const f16* p) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline float load1_f16(const f16* p) {
  return _cvtsh_ss(p->bits);
}

// Loads, multiply-adds and differences of 8, 4 and 1 elements, the loads chosen by the type of
// their second operand (an accumulator, or V{}).
inline __m256 loadv(const float* p, __m256) {
  return _mm256_loadu_ps(p);
}
inline __m256 loadv(const f16* p, __m256) {
  return load8_f16(p);
}
inline __m128 loadv(const float* p, __m128) {
  return _mm_loadu_ps(p);
}
inline __m128 loadv(const f16* p, __m128) {
  return load4_f16(p);
}
inline float loadv(const float* p, float) {
  return *p;
}
inline float loadv(const f16* p, float) {
  return load1_f16(p);
}
inline __m256 fmadd(__m256 a, __m256 b, __m256 acc) {
  return _mm256_fmadd_ps(a, b, acc);
}
inline __m128 fmadd(__m128 a, __m128 b, __m128 acc) {
  return _mm_fmadd_ps(a, b, acc);
}
inline float fmadd(float a, float b, float acc) {
  return __builtin_fmaf(a, b, acc);
}
inline __m256 sub(__m256 a, __m256 b) {
  return _mm256_sub_ps(a, b);
}
inline __m128 sub(__m128 a, __m128 b) {
  return _mm_sub_ps(a, b);
}
inline float sub(float a, float b) {
  return a - b;
}

// 8 lanes: a mask is a vector whose lanes with the sign bit set take part.
inline __m256 add(__m256 a, __m256 b) {
  return _mm256_add_ps(a, b);
}
// a where a > b, else b (so b when either is NaN).
inline __m256 maximum(__m256 a, __m256 b) {
  return _mm256_max_ps(a, b);
}
inline __m256 broadcast(const float* p, __m256) {
  return _mm256_broadcast_ss(p);
}
inline void storev(float* p, __m256 v) {
  _mm256_storeu_ps(p, v);
}
inline __m256 load_masked(const float* p, __m256i mask) {
  return _mm256_maskload_ps(p, mask);
}
inline void store_masked(float* p, __m256i mask, __m256 v) {
  _mm256_maskstore_ps(p, mask, v);
}
// a * b rounded to f32 on its own. GCC fuses a multiply and a following add into one FMA where
// the file has FMA and contraction is on, which skips the rounding of the product that the
// portable kernels perform; the empty asm makes the product opaque to that fusion.
inline __m256 rounded_mul(__m256 a, __m256 b) {
  __m256 product = _mm256_mul_ps(a, b);
  __asm__("" : "+x"(product));
  return product;
}

#ifdef __AVX512F__
// 16 lanes: a mask is a mask register, bit j for lane j.
inline __m512 load16_f16(const f16* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 loadv(const float* p, __m512) {
  return _mm512_loadu_ps(p);
}
inline __m512 loadv(const f16* p, __m512) {
  return load16_f16(p);
}
inline __m512 fmadd(__m512 a, __m512 b, __m512 acc) {
  return _mm512_fmadd_ps(a, b, acc);
}
inline __m512 sub(__m512 a, __m512 b) {
  return _mm512_sub_ps(a, b);
}
inline __m512 add(__m512 a, __m512 b) {
  return _mm512_add_ps(a, b);
}
inline __m512 maximum(__m512 a, __m512 b) {
  return _mm512_max_ps(a, b);
}
inline __m512 broadcast(const float* p, __m512) {
  return _mm512_set1_ps(*p);
}
inline void storev(float* p, __m512 v) {
  _mm512_storeu_ps(p, v);
}
inline __m512 load_masked(const float* p, __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, p);
}
inline void store_masked(float* p, __mmask16 mask, __m512 v) {
  _mm512_mask_storeu_ps(p, mask, v);
}
inline __m512 rounded_mul(__m512 a, __m512 b) {
  __m512 product = _mm512_mul_ps(a, b);
  __asm__("" : "+v"(product));
  return product;
}
#endif
