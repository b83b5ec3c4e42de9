// The one way the module's sources include NumPy's C API. The API table is a single symbol
// shared by all of them; module.cpp defines it (ORVANEL_NUMPY_DEFINE_API) and fills it with
// import_array() during initialisation, every other source only refers to it.
#pragma once

#include "python/py_ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL orvanel_numpy_api
#ifndef ORVANEL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
