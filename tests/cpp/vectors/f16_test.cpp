// f16 conversions: the scalar helpers and every kernel path against the F16C instructions (the
// hardware's IEEE conversions) and against values NumPy gives.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float from_bits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

// Only these two functions use F16C; they run only after the CPU was asked.
__attribute__((target("avx,f16c"))) uint32_t hardware_widen(uint16_t h) {
  return bits_of(_cvtsh_ss(h));
}
__attribute__((target("avx,f16c"))) uint16_t hardware_narrow(float x) {
  return uint16_t(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
bool have_f16c() {
  return __builtin_cpu_supports("f16c");
}

std::vector<const KernelTable*> all_tables() {
  std::vector<const KernelTable*> out;
  for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    if (const KernelTable* t = kernels_for(isa)) out.push_back(t);
  }
  return out;
}

TEST(F16Test, WideningIsExactForAllPatterns) {
  std::vector<f16> all(65536);
  for (uint32_t h = 0; h < 65536; ++h) all[h] = f16{uint16_t(h)};
  for (uint32_t h = 0; h < 65536; ++h) {
    const float x = f16_to_f32(all[h]);
    if (have_f16c()) {
      ASSERT_EQ(bits_of(x), hardware_widen(uint16_t(h))) << std::hex << h;
    }
    // Exactness: every non-NaN value narrows back to itself.
    if (!std::isnan(x)) {
      ASSERT_EQ(f32_to_f16(x).bits, h) << std::hex << h;
    }
  }
  // Every path, over odd lengths and offsets so that the vector tails are covered too.
  for (const KernelTable* t : all_tables()) {
    for (size_t start : {0, 1, 5}) {
      const size_t n = all.size() - start - 2;
      std::vector<float> out(n);
      t->widen_f16(all.data() + start, out.data(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(out[i]), bits_of(f16_to_f32(all[start + i])))
            << t->name << " pattern " << std::hex << start + i;
      }
    }
  }
}

// f32 inputs for narrowing: a stride through all bit patterns, every midpoint between adjacent
// finite f16 values (the ties) and its two neighbours, and the edges of the range.
std::vector<float> narrowing_inputs() {
  std::vector<float> in;
  for (uint64_t b = 0; b <= 0xffffffffull; b += 4099) in.push_back(from_bits(uint32_t(b)));
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float lo = f16_to_f32(f16{uint16_t(h)});
    const float hi = h + 1 < 0x7c00 ? f16_to_f32(f16{uint16_t(h + 1)}) : 65536.0f;
    const float mid = lo + (hi - lo) / 2;  // exact in f32
    for (float x : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      in.push_back(x);
      in.push_back(-x);
    }
  }
  for (uint32_t b :
       {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x33000000u, 0x33000001u, 0x32ffffffu,
        0x387fffffu, 0x38800000u, 0x477fefffu, 0x477ff000u, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
        0x7f800001u, 0x7fa00000u, 0x7fc00000u, 0xffffffffu, 0x7f802000u}) {
    in.push_back(from_bits(b));
  }
  return in;
}

TEST(F16Test, NarrowingRoundsToNearestEvenOnEveryPath) {
  const std::vector<float> in = narrowing_inputs();
  for (float x : in) {
    const f16 h = f32_to_f16(x);
    if (have_f16c()) {
      ASSERT_EQ(h.bits, hardware_narrow(x)) << std::hex << bits_of(x);
    }
    ASSERT_EQ(std::isnan(x), std::isnan(f16_to_f32(h))) << std::hex << bits_of(x);
  }
  for (const KernelTable* t : all_tables()) {
    std::vector<f16> out(in.size());
    t->narrow_f32(in.data() + 1, out.data() + 1, in.size() - 1);
    for (size_t i = 1; i < in.size(); ++i) {
      ASSERT_EQ(out[i].bits, f32_to_f16(in[i]).bits)
          << t->name << " " << std::hex << bits_of(in[i]);
    }
  }
}

TEST(F16Test, NarrowingMatchesNumPy) {
  struct Case {
    float in;
    uint16_t out;  // np.float32(in).astype(np.float16).view(np.uint16)
  };
  const Case cases[] = {
      {65520.0f, 0x7c00},   // rounds past the largest finite value
      {65519.99f, 0x7bff},  // 65504
      {65504.0f, 0x7bff},
      {-1e6f, 0xfc00},
      {0x1p-25f, 0x0000},             // half the smallest subnormal, tie to even 0
      {3 * 0x1p-26f, 0x0001},         // smallest subnormal
      {1.5f * 0x1p-24f, 0x0002},      // tie between subnormals 1 and 2 goes to 2
      {2.5f * 0x1p-24f, 0x0002},      // tie between subnormals 2 and 3 goes to 2
      {0x1p-14f - 0x1p-25f, 0x0400},  // tie at the subnormal/normal border
      {6.1e-05f, 0x03ff},
      {0.1f, 0x2e66},
      {1.0f / 3, 0x3555},
      {-2.0f, 0xc000},
  };
  for (const KernelTable* t : all_tables()) {
    for (const Case& c : cases) {
      f16 out;
      t->narrow_f32(&c.in, &out, 1);
      EXPECT_EQ(out.bits, c.out) << t->name << " " << c.in;
    }
  }
}

}  // namespace
}  // namespace orvanel
