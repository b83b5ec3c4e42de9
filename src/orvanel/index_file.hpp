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
// Writing never destroys an existing file: the index goes to an unnamed temporary file in the
// target's directory, which is synced and only then linked in (renamed over an existing target
// from a name beside it), so that a crash leaves nothing behind. Where the system has no unnamed
// files, a named temporary is used instead and removed on every failure. A target that is a
// symbolic link is followed (the file it names is replaced, or created when missing), and a
// target this process may not write is refused, as opening it for writing would be. Reading checks
// the encoding and then every relation between fields that search, reconstruction and the space
// report rely on, so an index that loads can be used without any internal fault.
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
Orvanel read_from_file(const std::string& path, bool mapped = false);

}  // namespace orvanel
