// Exact argument checks and their TypeErrors, float and integer conversion.
#pragma once

#include "exit.hpp"

#include <cstdint>

namespace tavok::glue {

namespace nb = nanobind;

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <given>)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle given);

// The argument must be exactly of `type` (no subclass; a bool is no int).
// `none_ok` accepts None, for parameters whose default is None.
inline void check_exact(nb::handle value, PyTypeObject *type, const char *name,
                        const char *type_name, bool none_ok = false) {
    if (Py_TYPE(value.ptr()) == type || (none_ok && value.is_none()))
        return;
    raise_arg_type(name, type_name, value);
}

inline void check_str(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyUnicode_Type, name, "str", none_ok);
}
inline void check_int(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyLong_Type, name, "int", none_ok);
}
inline void check_dict(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyDict_Type, name, "dict", none_ok);
}
inline void check_list(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyList_Type, name, "list", none_ok);
}
inline void check_bytes(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyBytes_Type, name, "bytes", none_ok);
}

// A result annotated int/dict/bytes/...: exactly that type or None, else
// TypeError "Expected <type>, got <given>".
void check_result(nb::handle value, PyTypeObject *type, const char *type_name);

// A parameter annotated float: converted with the interpreter's own rules
// (any real number; its TypeError otherwise).
double to_double(nb::handle value);

// The low 16 bits of an integer of any size, two's complement as Python's
// `& 0xFFFF` gives them.
std::uint32_t low16(nb::handle integer);

// The integer as a C long long when it fits; false when it does not.
bool as_long_long(nb::handle integer, long long &out);

}  // namespace tavok::glue
