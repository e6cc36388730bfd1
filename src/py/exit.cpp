#include "exit.hpp"

#include <chrono>
#include <thread>

namespace tavok::glue {

void raise_pending() { throw nb::python_error(); }

void park_ended_thread() noexcept {
    // No GIL is held here and none is asked for again.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavok::glue
