/*
 * Tests the vector containers and the faults they raise, each fault read through fault_of as the
 * InternalFault message or kNoFault. MultiVector views a flat span as rows of dim values and
 * OwnedMultiVector holds its own copy; MultiVectorDatasetGeneric cuts one flat store into groups
 * at an offsets list and returns each group as such a view, whose row width is the encoder's
 * output_dim. DenseDatasetGeneric holds n_vecs fixed-width rows with row access, dot-product
 * scoring and serial or parallel iteration. Buffer wraps borrowed memory, shares it among copies
 * until one is written, and keeps the owner alive until its last reader is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "support/buffer.hpp"
#include "support/errors.hpp"
#include "testing/faults.hpp"
#include "vectors/dense_dataset.hpp"
#include "vectors/multi_vector.hpp"
#include "vectors/multivec_dataset.hpp"

namespace orvanel {
namespace {

// Each value equals its flat index, so row r, column c of width d holds r * d + c and shows which
// row a view points at.
std::vector<float> iota_floats(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(MultiVectorTest, ShapeChecks) {
  struct Case {
    size_t len;
    uint64_t dim;
    std::string fault;
  };
  // The dim check comes first: length 0 with dim 0 is rejected even though 0 is a multiple of any
  // dim, while length 0 with dim 4 is a valid empty view.
  const Case cases[] = {
      {0, 4, kNoFault},
      {12, 4, kNoFault},
      {0, 0, "dim must be > 0"},
      {8, 0, "dim must be > 0"},
      {10, 4, "values.len() (10) must be a multiple of dim (4)"},
      {3, 4, "values.len() (3) must be a multiple of dim (4)"},
  };
  for (const Case& c : cases) {
    const std::vector<float> values(c.len);
    EXPECT_EQ(fault_of([&] { MultiVector<float>(values, c.dim); }), c.fault)
        << c.len << " " << c.dim;
    EXPECT_EQ(fault_of([&] { OwnedMultiVector<float>(values, c.dim); }), c.fault);
  }
  EXPECT_EQ(fault_of([] { ChunkRange<float>({}, 0); }), "chunk size must be non-zero");
}

TEST(MultiVectorTest, VectorsAndIteration) {
  const std::vector<float> values = iota_floats(12);
  const MultiVector<float> mv(values, 4);
  ASSERT_EQ(mv.size(), 3u);
  // Row 2, column 0 of width 4 holds 2 * 4 + 0 = 8.
  EXPECT_EQ(mv[2][0], 8.0f);
  EXPECT_EQ(mv.vector(1).size(), 4u);
  EXPECT_EQ(fault_of([&] { mv.vector(3); }), "Index out of bounds.");
  size_t count = 0;
  for (std::span<const float> v : mv) {
    ASSERT_EQ(v.size(), 4u);
    // The last value of each row follows the running count, proving rows are visited in order.
    EXPECT_EQ(v[3], float(count * 4 + 3));
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(MultiVector<float>(std::span<const float>(), 4).size(), 0u);

  // The same 12 values read as width 6 give 2 rows, the second starting at 6.
  OwnedMultiVector<float> owned(values, 6);
  EXPECT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned.view()[1][0], 6.0f);
  EXPECT_EQ(std::move(owned).take_values(), values);
}

// An encoder with only an output dimension, as the document store's quantizer provides.
struct BytesPerToken {
  uint64_t bytes;
  uint64_t output_dim() const { return bytes; }
};

TEST(MultiVectorDatasetTest, ConstructorChecksInOrder) {
  struct Case {
    size_t data_len;
    std::vector<uint64_t> offsets;
    std::string fault;
  };
  // Checks run in order: offsets non-empty, first offset 0, last offset equal to the data length;
  // {1, 5} over 4 values breaks both and reports the first, and non-monotone offsets are not
  // checked here.
  const Case cases[] = {
      {0, {0}, kNoFault},
      {0, {}, "offsets must contain at least the sentinel 0"},
      {5, {1, 5}, "offsets[0] must be 0"},
      {4, {0, 5}, "offsets.last() must equal data.len()"},
      {4, {1, 5}, "offsets[0] must be 0"},
      {8, {0, 4, 8}, kNoFault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_of([&] {
                MultiVectorDatasetGeneric<f16>(std::vector<f16>(c.data_len), c.offsets,
                                               DenseScalarEncoder{4});
              }),
              c.fault)
        << c.data_len;
  }
  // A lone sentinel makes zero groups, so index 0 is already out of bounds.
  const MultiVectorDatasetGeneric<f16> empty({}, {0}, DenseScalarEncoder{4});
  EXPECT_EQ(empty.n_groups(), 0u);
  EXPECT_EQ(fault_of([&] { empty.get(0); }), "Index out of bounds.");
}

TEST(MultiVectorDatasetTest, GroupsOfEncodedTokens) {
  // 38 bytes per token: a group of 380 bytes holds 10 tokens, one of 381 bytes is malformed.
  const MultiVectorDatasetGeneric<uint8_t, BytesPerToken> store(
      std::vector<uint8_t>(380 + 381 + 38), {0, 380, 761, 761, 799}, BytesPerToken{38});
  ASSERT_EQ(store.n_groups(), 4u);
  EXPECT_EQ(store.get(0).size(), 10u);
  EXPECT_EQ(store.get(0).dim(), 38u);
  EXPECT_EQ(fault_of([&] { store.get(1); }), "values.len() (381) must be a multiple of dim (38)");
  EXPECT_EQ(store.get(2).size(), 0u);
  // Group 3's view points into the store's own data at offset 761 rather than into a copy.
  EXPECT_EQ(store.get(3).values().data(), store.data().data() + 761);
  EXPECT_EQ(fault_of([&] { store.get(4); }), "Index out of bounds.");
  EXPECT_EQ(store.offsets().size(), 5u);
}

TEST(MultiVectorDatasetTest, NonMonotoneOffsetsFailOnRead) {
  // Both pass the constructor; the groups they describe must not be read.
  const MultiVectorDatasetGeneric<float> backwards(iota_floats(8), {0, 8, 4, 8},
                                                   DenseScalarEncoder{4});
  EXPECT_EQ(backwards.get(0).size(), 2u);
  EXPECT_NE(fault_of([&] { backwards.get(1); }), kNoFault);
  EXPECT_EQ(backwards.get(2).size(), 1u);
  // Group 0 ends at 12, past the 8 values, and group 1 runs backwards from 12 to 8.
  const MultiVectorDatasetGeneric<float> past_end(iota_floats(8), {0, 12, 8},
                                                  DenseScalarEncoder{4});
  EXPECT_NE(fault_of([&] { past_end.get(0); }), kNoFault);
  EXPECT_NE(fault_of([&] { past_end.get(1); }), kNoFault);
}

TEST(DenseDatasetTest, ConstructorAndBounds) {
  EXPECT_EQ(fault_of([] { DenseDatasetGeneric<float>(iota_floats(10), 3, DenseScalarEncoder{4}); }),
            "Data length must equal n_vecs * encoder.output_dim(): 10 != 3 * 4");
  // A product that wraps around to the data length must not pass.
  EXPECT_NE(fault_of([] {
              // 2^62 rows of width 8 is 2^65, which wraps to 0 in 64 bits and would equal the
              // empty data length.
              DenseDatasetGeneric<float>(iota_floats(0), uint64_t(1) << 62, DenseScalarEncoder{8});
            }),
            kNoFault);

  const DenseDatasetGeneric<float> ds(iota_floats(12), 3, DenseScalarEncoder{4});
  EXPECT_EQ(ds.n_vecs(), 3u);
  EXPECT_EQ(ds.dim(), 4u);
  EXPECT_EQ(ds.get(2)[0], 8.0f);
  EXPECT_EQ(fault_of([&] { ds.get(3); }), "Index out of bounds.");
  EXPECT_EQ(fault_of([&] { ds.prefetch(3); }), "Index out of bounds.");
  ds.prefetch(2);

  // A zero dimension holds any number of empty rows.
  const DenseDatasetGeneric<float> flat({}, 5, DenseScalarEncoder{0});
  EXPECT_EQ(flat.get(4).size(), 0u);
  flat.prefetch(4);
  EXPECT_EQ(std::distance(flat.begin(), flat.end()), 5);
}

TEST(DenseDatasetTest, ScoreAndIteration) {
  const std::vector<float> q = {1, 2, 3};
  std::vector<f16> rows;
  for (float x : {0.5f, 0.25f, 2.0f, 1.0f, 0.0f, -1.0f}) rows.push_back(f32_to_f16(x));
  const DenseDatasetGeneric<f16> ds(rows, 2, DenseScalarEncoder{3});
  // Score is the dot product with the row, exact in f16: 0.5 + 0.5 + 6 = 7, and 1 + 0 - 3 = -2.
  EXPECT_EQ(ds.score(q, 0), 7.0f);
  EXPECT_EQ(ds.score(q, 1), -2.0f);
  // A query of 2 values against rows of width 3 is refused.
  EXPECT_EQ(fault_of([&] { ds.score(std::vector<float>{1, 2}, 0); }),
            "Query vector length exceeds quantizer input dimension.");
  EXPECT_EQ(fault_of([&] { ds.score(q, 2); }), "Index out of bounds.");

  const DenseDatasetGeneric<float> fds({0.5f, 0.25f, 2.0f}, 1, DenseScalarEncoder{3});
  EXPECT_EQ(fds.score(q, 0), 7.0f);

  const DenseDatasetGeneric<float> big(iota_floats(3 * 1000), 1000, DenseScalarEncoder{3});
  size_t i = 0;
  // Row i of the 3-wide data begins with 3i.
  for (std::span<const float> row : big) EXPECT_EQ(row[0], float(3 * i++));
  EXPECT_EQ(i, 1000u);
  std::vector<std::atomic<int>> seen(1000);
  // Each row must be visited exactly once, with a span aliasing its slot in the data; counters are
  // atomic because calls run on several threads.
  big.for_each_parallel([&](size_t r, std::span<const float> row) {
    if (row.data() == big.data().data() + 3 * r && row.size() == 3) seen[r].fetch_add(1);
  });
  for (size_t r = 0; r < 1000; ++r) ASSERT_EQ(seen[r].load(), 1) << r;
}

TEST(BufferTest, BorrowedMemoryIsSharedUntilWrittenAndLivesWithItsLastReader) {
  const std::vector<uint32_t> source = {1, 2, 3, 4};
  bool released = false;
  // The deleter only records that the last owner reference is gone; source itself stays alive.
  auto owner = std::shared_ptr<const void>(source.data(), [&](const void*) { released = true; });
  Buffer<uint32_t> borrowed = Buffer<uint32_t>::borrowed(source, std::move(owner));
  ASSERT_TRUE(borrowed.is_borrowed());
  EXPECT_EQ(std::as_const(borrowed).data(), source.data());
  EXPECT_EQ(borrowed.capacity(), 4u);

  // Copies read the same memory; a write makes the writer's own copy and leaves it alone.
  Buffer<uint32_t> copy = borrowed;
  Buffer<uint32_t> moved = std::move(borrowed);
  EXPECT_EQ(std::as_const(moved).data(), source.data());
  copy[0] = 7;
  EXPECT_FALSE(copy.is_borrowed());
  EXPECT_EQ(source[0], 1u);
  EXPECT_EQ(copy, (Buffer<uint32_t>{7, 2, 3, 4}));
  // The detached copy grows like an ordinary buffer.
  copy.push_back(5);
  EXPECT_EQ(copy.size(), 5u);

  // The owner now lives on through moved; copy no longer holds it, as its detach shows when
  // released turns true while copy still exists.
  EXPECT_FALSE(released);
  {
    const Buffer<uint32_t> last = moved;
    // Resetting moved leaves last as the only reader, so the owner survives until last leaves its
    // scope.
    moved = Buffer<uint32_t>();
    EXPECT_FALSE(released);
    EXPECT_EQ(last[3], 4u);
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace orvanel
