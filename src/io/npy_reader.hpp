// Readers for the .npy input files of the file-based build paths and of Tac.train.
//
// Token vectors, token ids, document lengths and assignments are read by a small reader that
// understands little-endian, C-ordered arrays of 1, 2, 4 or 8-byte elements and finds the header
// keys by substring search, so it only understands headers spelled the way NumPy writes them
// ("'descr': '<f2'", one space after each colon, the shape in parentheses). It keeps only the
// element size: any allowed kind of the right size passes a typed reader (an int16 file reads as
// f16 bit patterns, a float32 token-id file as 32-bit integers).
//
// Centroid files are read by a general reader instead (read_f32_2d_npy), which parses the
// header dictionary fully.
//
// Every reader opens its file read-only, reads it once from the start through an 8192-byte
// buffer and closes it before returning. Bulk data is read straight into the storage of the
// result. No reader allocates more than the file can hold: a header whose shape promises more
// data than the file has left fails with the same error a short read gives, before anything of
// that size is allocated. All failures are orvanel::Error:
//   OSError     open and read failures ("{path}: {system text}", "npy header: ...",
//               "read_f16_npy: failed to fill whole buffer", everything of read_f32_2d_npy);
//   ValueError  content checks (magic, header keys, dtype, dimensions, element sizes, counts);
//   RuntimeError "shape parse: {}" for a shape entry that is not an unsigned 64-bit number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_reader.hpp"
#include "support/buffer.hpp"
#include "vectors/dense_scalar.hpp"
#include "vectors/f16.hpp"
#include "vectors/multivec_dataset.hpp"

namespace orvanel {

struct NpyHeader {
  std::vector<uint64_t> shape;  // dimensions in file order; empty for a 0-d array
  uint64_t elem_size = 0;       // bytes per element: 1, 2, 4 or 8
  uint64_t data_offset = 0;     // byte position of the first data byte
};

// Parses the header at the reader's position (the start of the file) and leaves the reader at
// the first data byte.
NpyHeader read_npy_header(FileReader& reader);

// A 2-D array of 2-byte elements taken as binary16 bit patterns: rows x dim values, row-major.
// A file with 0 columns gives dim 0 and no values.
struct F16Matrix {
  Buffer<f16> values;
  uint64_t dim = 0;
};
F16Matrix read_f16_npy(const std::string& path);

// A 1-D array of 4 or 8-byte elements; 4-byte words are zero-extended (an int32 -1 becomes
// 4294967295).
std::vector<uint64_t> read_token_ids_npy(const std::string& path);

// A 1-D array of 4 or 8-byte elements; 4-byte words are sign-extended.
std::vector<int64_t> read_doclens_npy(const std::string& path);

// A 1-D array of exactly n_tokens elements of 4 or 8 bytes; 4-byte words are zero-extended.
std::vector<uint64_t> read_assignments_npy(const std::string& path, uint64_t n_tokens);

// A 2-D float32 array (descriptor '<f4' or '>f4', format 1.0 to 3.0) whose data ends exactly
// at the end of the file: rows x cols values, row-major, in native byte order. A file written in
// Fortran order is transposed into row-major order. Every failure is an OSError
// "read_f32_2d_npy: {}".
struct F32Matrix {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<float> values;
};
F32Matrix read_f32_2d_npy(const std::string& path);

// The three corpus files of a build, read in this order and checked against each other: the
// raw-token dataset (one group per document, offsets in f16 elements, encoder dimension = the
// vector file's column count) and one token id per token. Refuses vectors with 0 columns
// ("vectors must have at least one column") and negative document lengths that pass the sum
// check ("doclens must be non-negative"), both ValueError.
struct Corpus {
  MultiVectorDatasetGeneric<f16, DenseScalarEncoder> dataset;
  std::vector<uint64_t> token_ids;
};
Corpus read_corpus(const std::string& vectors_path, const std::string& token_ids_path,
                   const std::string& doclens_path);

}  // namespace orvanel
