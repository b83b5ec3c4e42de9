#include "orvanel/space.hpp"

#include "vectors/output.hpp"
#include "vectors/text.hpp"

namespace orvanel {

namespace {

std::string pad_right(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string pad_left(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

double gigabytes(uint64_t bytes) { return double(bytes) / 1073741824.0; }

}  // namespace

SpaceUsage space_usage(const Orvanel& index) {
  SpaceUsage usage;
  // The graph's levels, plus 2 bytes per f16 centroid element and a fixed 32.
  usage.centroids_hnsw = index.centroids_hnsw.memory_size();
  usage.inverted_lists = 4 * uint64_t(index.inverted_lists.capacity()) + 24;
  usage.offsets = 8 * uint64_t(index.offsets.capacity()) + 24;
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  uint64_t codebooks = 0;
  for (const Codebook& codebook : quantizer.codebooks) codebooks += 4 * codebook.data().size() + 32;
  usage.residuals = index.residuals.data().size() + 8 * index.residuals.offsets().size() +
                    4 * quantizer.coarse_centroids.data().size() + codebooks + 80;
  return usage;
}

std::string space_report(const SpaceUsage& usage) {
  const uint64_t total = usage.total();
  std::string text = "Index space usage:\n";
  const auto row = [&](const char* label, uint64_t bytes) {
    const double percent = total == 0 ? 0.0 : 100.0 * double(bytes) / double(total);
    text += "  " + pad_right(label, 20) + " " + pad_left(fixed_text(gigabytes(bytes), 2), 6) +
            " GB  (" + pad_left(fixed_text(percent, 1), 5) + "%)\n";
  };
  row("centroids_hnsw", usage.centroids_hnsw);
  row("inverted_lists", usage.inverted_lists);
  row("offsets", usage.offsets);
  row("residuals", usage.residuals);
  text += "  ";
  for (int i = 0; i < 38; ++i) text += "\xe2\x94\x80";
  text += "\n  " + pad_right("total", 20) + " " + pad_left(fixed_text(gigabytes(total), 2), 6) +
          " GB\n";
  return text;
}

void print_space_usage(const Orvanel& index) { write_stdout(space_report(space_usage(index))); }

}  // namespace orvanel
