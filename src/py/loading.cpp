#include "loading.hpp"

#include <stdexcept>
#include <string>

namespace tavok::glue {

void main_interpreter_only(nb::handle module) {
    // nanobind's state of this binary, as the main interpreter's init set it.
    // An init in another interpreter has just replaced it with that
    // interpreter's, which the main interpreter's module must never use.
    static nanobind::detail::nb_internals *main_state = nullptr;
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        main_state = nanobind::detail::internals;
        return;
    }
    nanobind::detail::internals = main_state;
    const char *name = PyModule_GetName(module.ptr());
    if (!name)
        PyErr_Clear();
    // A C++ error: nanobind makes it the ImportError itself, with this text.
    throw std::runtime_error(
        std::string(name ? name : "this module") +
        " can only be loaded in the main interpreter, not in a subinterpreter");
}

}  // namespace tavok::glue
