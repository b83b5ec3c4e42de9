// The Python class Tac: Token-Aware Clustering on its own, outside an index build.
#pragma once

#include <cstdint>
#include <optional>

#include "python/py_thread.hpp"
#include "tac/tac.hpp"
#include "tac/tac_result.hpp"

namespace orvanel::py {

// Settings fixed at construction.
struct TacSettings {
  std::optional<uint64_t> n_centroids;  // absent: computed from the token ids at training
  std::optional<uint64_t> max_sample_size;
  std::optional<uint64_t> micro_threshold;
  std::optional<uint64_t> small_threshold;
  uint64_t n_iter = TacConfig{}.n_iter;
  bool verbose = TacConfig{}.verbose;
};

struct TacState {
  TacSettings settings;
  std::optional<TacResult> result;  // absent until the first successful train()
};

struct PyTacObject {
  PyObject_HEAD ThreadBinding binding;
  TacState* state;  // owned; leaked when the object dies on a foreign thread

  static constexpr const char* kTypeName = "PyTac";
  void destroy_contents() {
    delete state;
    state = nullptr;
  }
};

// The class object, created on first use (InternalFault when that fails). Borrowed.
PyTypeObject* tac_type();

// The state of the Tac instance `self`, after the thread check.
inline TacState& tac_state(PyObject* self) {
  return *bound_self<PyTacObject>(self).state;
}

}  // namespace orvanel::py
