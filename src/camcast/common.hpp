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
using glue::interned;
inline nb::object attr(nb::handle o, const char *name) { return glue::get(o, interned(name)); }
inline void set(nb::handle o, const char *name, nb::handle v) { glue::set(o, interned(name), v); }

// "".join(str(p) for p in parts)
nb::str cat(std::initializer_list<nb::handle> parts);

// PellLog.print(text)
void log_line(nb::handle text);

inline nb::str s(const char *utf8) { return nb::str(utf8); }

// Text through the plain-C++ core and back; lone surrogates survive.
std::string utf8_of(nb::handle text);
nb::str str_of(std::string_view utf8);

// The printed form of an ICE server list, every "credential" masked.
nb::str masked_servers(nb::handle iceServers);

// The FrameVideoTrack class, made at load.
extern PyObject *g_track_class;

// Registration of the module's parts (called in this order at load).
void register_signalling(nb::module_ &m);
void register_track(nb::module_ &m);
void register_camcast(nb::module_ &m);

}  // namespace tavok::camcast
