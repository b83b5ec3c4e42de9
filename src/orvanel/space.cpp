#include "orvanel/space.hpp"

#include "support/output.hpp"
#include "support/text.hpp"

namespace orvanel {

namespace {

// What the report adds for each container's own header beside its elements: a growable list's
// (its pointer, length and capacity), a codebook's, and the quantizer's fixed fields.
constexpr uint64_t kListHeaderBytes = 24;
constexpr uint64_t kCodebookHeaderBytes = 32;
constexpr uint64_t kQuantizerHeaderBytes = 80;

double gigabytes(uint64_t bytes) {
  return double(bytes) / 1073741824.0;
}

}  // namespace

SpaceUsage space_usage(const Orvanel& index) {
  SpaceUsage usage;
  // The graph's levels, plus 2 bytes per f16 centroid element and a fixed 32.
  usage.centroids_hnsw = index.centroids_hnsw->memory_size();
  const InvertedLists& lists = index.inverted_lists;
  usage.inverted_lists = 4 * uint64_t(lists.entries().capacity()) + kListHeaderBytes;
  usage.offsets = 8 * uint64_t(lists.offsets().capacity()) + kListHeaderBytes;
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  uint64_t codebooks = 0;
  for (const Codebook& codebook : quantizer.codebooks) {
    codebooks += 4 * codebook.data().size() + kCodebookHeaderBytes;
  }
  usage.residuals = index.documents.data().size() + 8 * index.documents.offsets().size() +
                    4 * quantizer.coarse_centroids.data().size() + codebooks +
                    kQuantizerHeaderBytes;
  return usage;
}

std::string space_report(const SpaceUsage& usage) {
  const uint64_t total = usage.total();
  std::string text = "Index space usage:\n";
  const auto row = [&](const char* label, uint64_t bytes) {
    const double percent = total == 0 ? 0.0 : 100.0 * double(bytes) / double(total);
    text += format("  {:<20} {:6.2} GB  ({:5.1}%)\n", label, gigabytes(bytes), percent);
  };
  row("centroids_hnsw", usage.centroids_hnsw);
  row("inverted_lists", usage.inverted_lists);
  row("offsets", usage.offsets);
  row("residuals", usage.residuals);
  text += "  ";
  for (int i = 0; i < 38; ++i) text += "\u2500";
  text += format("\n  {:<20} {:6.2} GB\n", "total", gigabytes(total));
  return text;
}

void print_space_usage(const Orvanel& index) {
  write_stdout(space_report(space_usage(index)));
}

}  // namespace orvanel
