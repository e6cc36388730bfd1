// Exit safety: at interpreter shutdown a daemon thread inside one of our calls
// is parked where the interpreter ends it, never unwound through our frames.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// The forced unwind carries no C++ object: a handler for it binds its
// reference to nothing (never read), which UBSan's null check reports. The
// exemption holds only where the handler is not inlined into checked code.
#if defined(TAVOK_SANITIZED)
#define TAVOK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define TAVOK_CATCHES_FORCED_UNWIND
#endif
#else
#define TAVOK_CATCHES_FORCED_UNWIND
#endif

namespace tavok::glue {

namespace nb = nanobind;

// Raises the pending Python error as a C++ exception that nanobind hands back
// to the interpreter untouched.
[[noreturn]] void raise_pending();

// At interpreter shutdown CPython ends a daemon thread that wants the GIL back
// by unwinding its stack (glibc's forced unwind, on Linux). The unwinding must
// never reach a binding's dispatcher, which would catch it and abort the
// process, nor destructors that touch Python objects without the GIL: such a
// thread stops where it is caught, for good, and ends with the process, as it
// would on Windows. Nothing is held then but what the process drops anyway.
[[noreturn]] void park_ended_thread() noexcept;

// Runs f(); a thread ended under it by the interpreter's shutdown is parked.
// Cheap: no work unless that unwinding happens.
template <typename F>
TAVOK_CATCHES_FORCED_UNWIND decltype(auto) exit_safe_call(F &&f) {
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind &) {
        park_ended_thread();
    }
#else
    return std::forward<F>(f)();
#endif
}

}  // namespace tavok::glue
