// The module function auto_build_params.
#pragma once

#include "python/py_ref.hpp"

namespace orvanel::py {

// Its method definition, for registration on the module.
extern PyMethodDef auto_build_params_method;

}  // namespace orvanel::py
