// Where a module may be loaded.
#pragma once

#include <nanobind/nanobind.h>

namespace tavok::glue {

namespace nb = nanobind;

// The first step of every module's init. The modules keep process-wide state
// (their dictionary, interned names, the types they make, nanobind's state of
// this binary), so they load in the main interpreter only: an import in a
// subinterpreter fails with one ImportError before anything is set up, and
// leaves the main interpreter's module (loaded or not) as it was.
void main_interpreter_only(nb::handle module);

}  // namespace tavok::glue
