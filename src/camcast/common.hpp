// Shared pieces of the camCast module: its names, the log sink, text joins.
#pragma once

#include "../py/coro.hpp"
#include "../py/glue.hpp"
#include "text.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tavok::camcast {

namespace nb = nanobind;

// The module's dictionary; set once at load, kept for the process's life.
extern PyObject *g_module_dict;

// A name of the module looked up at use, as a Python global would be, so
// that a host or a test can replace what the module imported.
nb::object global(const char *name);

// getattr / setattr by a literal name, interned once.
PyObject *interned(const char *name);
nb::object attr(nb::handle o, const char *name);
void set(nb::handle o, const char *name, nb::handle v);

// "".join(str(p) for p in parts)
nb::str cat(std::initializer_list<nb::handle> parts);

// PellLog.print(text)
void log_line(nb::handle text);

inline nb::str s(const char *utf8) { return nb::str(utf8); }

// Text through the plain-C++ core and back; lone surrogates survive.
std::string utf8_of(nb::handle text);
nb::str str_of(std::string_view utf8);

// Adds `fn` to a class namespace (or module) as an annotated callable.
template <typename F, typename... Extra>
void add_function(nb::handle ns, const char *name, F &&fn, const char *sig,
                  const Extra &...extra) {
    nb::object f = nb::cpp_function(glue::exit_safe(std::forward<F>(fn)), nb::name(name), nb::sig(sig), extra...);
    nb::object wrapped = glue::annotated(f, sig);
    int rc = PyModule_Check(ns.ptr()) ? PyObject_SetAttrString(ns.ptr(), name, wrapped.ptr())
                                      : PyObject_SetItem(ns.ptr(), nb::str(name).ptr(), wrapped.ptr());
    if (rc < 0)
        glue::raise_pending();
}

// The printed form of an ICE server list, every "credential" masked.
nb::str masked_servers(nb::handle iceServers);

// The FrameVideoTrack class, made at load.
extern PyObject *g_track_class;

// Registration of the module's parts (called in this order at load).
void register_signalling(nb::module_ &m);
void register_track(nb::module_ &m);
void register_camcast(nb::module_ &m);

}  // namespace tavok::camcast
