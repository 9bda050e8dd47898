// The submodule `zarnith.models`.
#include "submodules.hpp"

namespace zarnith::py {

int add_models_submodule(PyObject* zarnith) {
  return attach_submodule(zarnith, "models", PyRef::steal(PyModule_New("models")));
}

}  // namespace zarnith::py
