#include "orvanel/build_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"

namespace orvanel {
namespace {

// The message of the value Error that `call` throws, or "" when it throws none.
template <class Call>
std::string value_error_of(Call call) {
  try {
    call();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    return error.what();
  }
  return "";
}

// The subspace rule warns once, as early as it can: before the corpus for an M no dimension
// allows, at the corpus for one its dimension does not; the build falls back to the default M.
TEST(BuildResolverTest, SubspaceRuleWarnsOnceAndFallsBack) {
  struct Case {
    uint64_t requested, dim;
    size_t warnings_before_corpus;
    uint64_t resolved;
  };
  for (const Case& c : {Case{32, 128, 0, 32}, Case{64, 128, 0, 64}, Case{7, 128, 1, 32},
                        Case{48, 128, 0, 32}, Case{48, 96, 0, 48}}) {
    std::vector<std::string> warnings;
    BuildOptions options;
    options.pq_subspaces = c.requested;
    BuildResolver resolver(options, [&](const std::string& text) { warnings.push_back(text); });
    EXPECT_EQ(warnings.size(), c.warnings_before_corpus) << c.requested;
    resolver.set_corpus(c.dim, 1000);
    BuildConfig config;
    resolver.resolve_pipeline(10, config);
    EXPECT_EQ(config.pq_subspaces, c.resolved) << c.requested << " at dim " << c.dim;
    EXPECT_EQ(warnings.size(), c.resolved == c.requested ? 0u : 1u) << c.requested;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].find(std::to_string(c.requested)), 13u) << warnings[0];
    }
  }
}

// What is refused, in the order the entry points report it, and the defaults that fill the rest.
TEST(BuildResolverTest, RefusesBadCorpusesAndOptionsAndFillsDefaults) {
  const auto ignore = [](const std::string&) {};
  EXPECT_NE(value_error_of([&] {
              BuildResolver({}, ignore).set_corpus(128, 255);
            }).find("only 255 token(s)"),
            std::string::npos);
  BuildResolver resolver({}, ignore);
  resolver.set_corpus(100, 256);
  BuildConfig config;
  EXPECT_EQ(value_error_of([&] { resolver.resolve_pipeline(1, config); }),
            "token_dim (100) must be divisible by M (32)");
  BuildOptions options;
  options.pq_n_iter = 0;
  options.hnsw_m = 0;
  BuildResolver both(options, ignore);
  both.set_corpus(64, 256);
  EXPECT_EQ(value_error_of([&] { both.resolve_pipeline(1, config); }),
            "pq_n_iter must be at least 1");
  EXPECT_EQ(value_error_of([] { check_document_count(uint64_t{1} << 32, "corpus has"); }),
            "corpus has 4294967296 documents, but at most 4294967295 are supported (document ids "
            "are 32-bit)");
  EXPECT_EQ(value_error_of([] { check_document_count(4294967295u, "corpus has"); }), "");

  BuildResolver defaults({}, ignore);
  defaults.set_corpus(64, 256);
  BuildConfig filled;
  defaults.resolve_pipeline(1, filled);
  const BuildConfig expected;
  EXPECT_EQ(filled.pq_seed, expected.pq_seed);
  EXPECT_EQ(filled.hnsw_m, expected.hnsw_m);
  EXPECT_EQ(filled.ef_construction, expected.ef_construction);
  EXPECT_EQ(filled.normalize, expected.normalize);
  EXPECT_EQ(filled.center_dataset, expected.center_dataset);
}

}  // namespace
}  // namespace orvanel
