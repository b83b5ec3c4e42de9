// The index file: one Orvanel record, written and read field by field.
//
// Encoding. Fixed-width little-endian values, no header, no padding, no field names. A sequence
// is a u64 element count followed by the elements back to back; an optional is a tag byte (0
// absent, 1 present) followed by the value when present; a boolean is one byte, 0 or 1. Records
// are their fields in order.
//
// Orvanel
//   centroids_hnsw   HNSW
//   inverted_lists   sequence of u32: the document ids of every centroid's list, in centroid order
//   offsets          sequence of u64: n_centroids + 1 boundaries into inverted_lists
//   residuals        MultiVectorDatasetGeneric: the encoded documents
//   max_doc_len      u64: the largest token count of any document
//   dataset_mean     optional sequence of f32: the mean subtracted before clustering (token_dim
//                    values), present exactly when the corpus was centred
// HNSW
//   levels             sequence of Graph, top level first, level 0 last
//   upper_ids_mapping  sequence of u64: the level-0 id of each node of the level above level 0
//                      (empty with a single level)
//   node_vectors       DenseDatasetGeneric of f16: the coarse centroids
//   m                  u64: the build's M
//   entry_point        u64: where a search starts, a local id of the top level
// Graph (one level)
//   neighbours    sequence of u32: every node's neighbour list, concatenated (local ids)
//   offsets       sequence of u64: n_nodes + 1 boundaries into neighbours, first 0
//   ids_mapping   optional sequence of u64: local id -> level-0 id (absent on level 0)
//   max_degree    u64
//   n_nodes       u64
// DenseDatasetGeneric (element type f16 or f32)
//   n_vecs   u64
//   data     sequence of the elements, n_vecs x dim, row-major
//   encoder  u64: dim
// MultiVectorDatasetGeneric
//   data     sequence of bytes: the document groups back to back (ids block, codes block, norms
//            block when normalising); a token takes 4 + M bytes, 6 + M when normalising
//   offsets  sequence of u64: n_docs + 1 byte positions into data, first 0, last its length
//   encoder  MultiVecTwoLevelProductQuantizer
// MultiVecTwoLevelProductQuantizer
//   token_dim         u64
//   dsub              u64: token_dim / M
//   coarse_centroids  DenseDatasetGeneric of f32
//   codebooks         sequence of DenseDatasetGeneric of f32: M codebooks of 256 x dsub, M being
//                     the number of PQ subspaces (32 by default); nothing else records M
//   normalize         boolean
//
// Trailer. Every file save writes ends with 24 bytes after the record (whose readers stop at its
// end, so they take the trailer for trailing bytes):
//   magic            8 bytes, ASCII "ORVNLSUM"
//   version          u32: 1
//   crc              u32: CRC32C (io/crc32c.hpp) of the record's bytes [0, content_length)
//   content_length   u64: the record's length, the file's size less 24
// Reading with `verify` checks it where it is present: a file whose last 24 bytes are a trailer
// is read with the CRC32C computed on the way, and any fault of the record (an unreadable field
// too) is reported as a checksum mismatch when the CRC differs; last bytes that hold the magic
// with a wrong length or version, or the length with a wrong magic, are a damaged trailer. A
// file that does not end in a trailer is a file written before trailers (or one whose trailer
// was removed) and loads as those always did; only when its record is followed by the magic, a
// trailer that is not at the end, is that trailer checked (and what follows it ignored). From a
// pipe, the record's trailer (at most 24 bytes after it) is read and checked after the record.
//
// Writing never destroys an existing file: the index goes to a temporary file that takes the
// target's place only once it is complete and on disk (io/replace_file.hpp, which also says the
// one thing a crash can leave and how the next save clears it). Reading checks the encoding and
// then every relation between fields that search, reconstruction and the space report rely on
// (and that every centroid, codebook, mean and token norm is finite), so an index that loads can
// be used without any internal fault. A first field (the number of graph levels) that no index
// can have is reported as a file that is not an orvanel index.
#pragma once

#include <string>

#include "orvanel/index.hpp"

namespace orvanel {

// Failures are Errors of kind os carrying the cause (the system's error text, or what is wrong
// with the file).
void write_to_file(const Orvanel& index, const std::string& path);
// mapped: the large arrays (document codes, inverted lists, graph neighbours, centroids) read
// the file in place through a read-only shared mapping instead of a copy (the graph's neighbour
// lists wherever they lie, the others where they are aligned for their element type): processes
// that open one file share its pages, and only pages that are touched take memory. The mapping
// lives as long as any index (or copy of its arrays) reading it. Replacing the file, as
// write_to_file does, leaves it intact; changing or truncating the file in place under an open
// mapping is not supported (reads of vanished pages would fault).
// A file without pages to map (a pipe, a device) is read as without `mapped`.
// verify: check the trailer where there is one (see above). A mapped read then reads every page
// first.
Orvanel read_from_file(const std::string& path, bool mapped = false, bool verify = true);

}  // namespace orvanel
