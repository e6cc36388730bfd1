// TAVOK.data.brewFrames: the coffee machine's checksummed command frames.
#include "../core/brew.hpp"
#include "../py/glue.hpp"

#include <initializer_list>

namespace nb = nanobind;
namespace brew = tavok::brew;
namespace glue = tavok::glue;

namespace {

// The module's own dictionary: BEV_DEFAULTS is looked up there at each
// request, so a host that replaces or edits the catalogue is honoured.
// Kept for the process's life on purpose (modules are never unloaded).
PyObject *g_module_dict = nullptr;

nb::bytes to_bytes(const brew::Frame &f) {
    return nb::bytes(reinterpret_cast<const char *>(f.bytes.data()), f.size);
}

std::span<const std::uint8_t> view_of(nb::handle b) {
    return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(b.ptr())),
            static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// A value bound for one frame byte.
std::uint8_t frame_byte(nb::handle v) {
    long long x;
    if (!glue::as_long_long(v, x) || x < 0 || x > 255) {
        PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
        glue::raise_pending();
    }
    return static_cast<std::uint8_t>(x);
}

nb::object crc16_ccitt(nb::handle data, nb::handle init) {
    glue::check_bytes(data, "data");
    glue::check_int(init, "init");
    auto bytes = view_of(data);
    if (bytes.empty())
        return nb::borrow(init);  // unchanged, whatever its width
    return nb::steal(PyLong_FromLong(brew::crc16_ccitt(bytes, glue::low16(init))));
}

nb::bytes append_crc(nb::handle packet) {
    glue::check_bytes(packet, "packet");
    auto out = brew::append_crc(view_of(packet));
    return nb::bytes(reinterpret_cast<const char *>(out.data()), out.size());
}

nb::bytes build_black_coffee(nb::handle bev_id, nb::handle qty, nb::handle taste) {
    glue::check_int(bev_id, "bev_id");
    glue::check_int(qty, "qty");
    glue::check_int(taste, "taste");
    return to_bytes(
        brew::build_black_coffee({frame_byte(bev_id), frame_byte(qty), frame_byte(taste)}));
}

nb::bytes build_milk_coffee(nb::handle bev_id, nb::handle coffee_qty, nb::handle taste,
                            nb::handle milk_qty, nb::handle inversion) {
    glue::check_int(bev_id, "bev_id");
    glue::check_int(coffee_qty, "coffee_qty");
    glue::check_int(taste, "taste");
    glue::check_int(milk_qty, "milk_qty");
    glue::check_int(inversion, "inversion");
    brew::MilkRecipe r{frame_byte(bev_id), frame_byte(coffee_qty), frame_byte(taste),
                       static_cast<std::uint16_t>(glue::low16(milk_qty)), frame_byte(inversion)};
    return to_bytes(brew::build_milk_coffee(r));
}

// "".join(str(p) for p in parts): messages carry the host's own text forms.
nb::str message(std::initializer_list<nb::handle> parts) { return glue::cat(parts); }

// text as `encoding` writes it, with \u escapes for what it lacks (as Python's
// own stderr does); invalid when the stream names no codec we can use.
nb::object escaped(nb::handle text, nb::handle encoding) {
    nb::object err;
    try {
        nb::object raw = glue::call_method(text, "encode", {encoding, nb::str("backslashreplace")});
        return glue::call_method(raw, "decode", {encoding});
    } catch (nb::python_error &e) {
        err = glue::caught(e);
    }
    if (!glue::error_is(err, PyExc_LookupError) && !glue::error_is(err, PyExc_UnicodeError))
        glue::reraise(err);
    return {};
}

// True when print(text) went through; false when the stream could not encode it.
bool printed(nb::handle text) {
    nb::object err;
    try {
        glue::builtin_print(text);
        return true;
    } catch (nb::python_error &e) {
        err = glue::caught(e);
    }
    if (!glue::error_is(err, PyExc_UnicodeEncodeError))
        glue::reraise(err);
    return false;
}

// print(text). A stdout in a Windows code page (cp949, cp1252: a redirected
// or service stdout) has neither mark, nor cp1252 the Korean: the line then
// goes out with escapes for what the stream lacks, and never costs the order.
void say(nb::str text) {
    if (printed(text))
        return;
    nb::object out = glue::get(glue::import("sys"), "stdout");
    nb::object encoding = glue::has(out, "encoding") ? glue::get(out, "encoding") : nb::none();
    nb::object line;
    if (PyUnicode_Check(encoding.ptr()))
        line = escaped(text, encoding);
    if (line.is_valid() && printed(line))
        return;
    // A stream that does not write what its encoding names: plain ASCII.
    glue::builtin_print(escaped(text, nb::str("ascii")));
}

bool refuse(nb::str text) {
    say(text);
    return false;
}

bool in_range(nb::handle lo, nb::handle value, nb::handle hi) {
    return glue::compare(lo, value, Py_LE) && glue::compare(value, hi, Py_LE);
}

nb::tuple unpack9(nb::handle entry) {
    nb::tuple t = glue::tuple(entry);
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n < 9) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 9, got %zd)", n);
        glue::raise_pending();
    }
    if (n > 9) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 9)");
        glue::raise_pending();
    }
    return nb::borrow<nb::tuple>(t);
}

bool start_brewing_process(nb::handle comm, nb::handle menu_name, nb::handle user_qty,
                           nb::handle user_taste, nb::handle user_milk) {
    glue::check_str(menu_name, "menu_name");
    glue::check_int(user_qty, "user_qty");
    glue::check_int(user_taste, "user_taste");
    glue::check_int(user_milk, "user_milk", true);

    nb::object keep = glue::global(g_module_dict, "BEV_DEFAULTS");
    PyObject *catalogue = keep.ptr();
    nb::object entry;
    if (PyDict_CheckExact(catalogue)) {
        // One lookup instead of `in` and `[]`: same outcome for a plain dict.
        entry = nb::borrow(glue::exit_safe_call(
            [&] { return PyDict_GetItemWithError(catalogue, menu_name.ptr()); }));
        if (!entry.is_valid() && PyErr_Occurred())
            glue::raise_pending();
    } else {
        if (glue::contains(catalogue, menu_name))
            entry = glue::item(catalogue, menu_name);
    }
    if (!entry.is_valid())
        return refuse(
            message({nb::str("  ❌ 존재하지 않는 메뉴 키카드입니다: '"), menu_name, nb::str("'")}));
    nb::tuple f = unpack9(entry);
    nb::handle bev_id = f[0], min_c = f[2], max_c = f[3], def_m = f[4], min_m = f[5], max_m = f[6],
               has_milk = f[8];

    if (!in_range(min_c, user_qty, max_c))
        return refuse(message({nb::str("  ❌ 커피 용량 범위 에러: "), min_c, nb::str("~"), max_c,
                               nb::str("ml (입력값: "), user_qty, nb::str("ml)")}));

    long long taste;
    if (!glue::as_long_long(user_taste, taste) || taste < 1 || taste > 5)
        return refuse(message(
            {nb::str("  ❌ 커피 농도 범위 에러: 1~5단계 (입력값: "), user_taste, nb::str(")")}));

    bool milk = glue::truthy(has_milk);

    nb::bytes pkt;
    if (milk) {
        nb::handle final_milk = user_milk.is_none() ? def_m : user_milk;
        if (!in_range(min_m, final_milk, max_m))
            return refuse(message({nb::str("  ❌ 우유 용량 범위 에러: "), min_m, nb::str("~"),
                                   max_m, nb::str("ml (입력값: "), final_milk, nb::str("ml)")}));
        nb::object inv = nb::int_(
            PyUnicode_CompareWithASCIIString(menu_name.ptr(), "cappuccino_mix") == 0 ? 1 : 0);
        pkt = build_milk_coffee(bev_id, user_qty, user_taste, final_milk, inv);
    } else {
        if (!user_milk.is_none())
            say(message({nb::str("  ⚠️  "), menu_name,
                         nb::str("은(는) 우유 음료가 아닙니다. 입력하신 우유량("), user_milk,
                         nb::str("ml)은 무시됩니다.")}));
        pkt = build_black_coffee(bev_id, user_qty, user_taste);
    }
    glue::call_method(comm, "write", {pkt});
    return true;
}

nb::dict make_catalogue() {
    nb::dict d;
    for (const brew::Beverage &b : brew::catalogue()) {
        d[nb::str(b.name.data(), b.name.size())] =
            nb::make_tuple(b.bev_id, b.def_c, b.min_c, b.max_c, b.def_m, b.min_m, b.max_m,
                           b.def_taste, nb::bool_(b.has_milk));
    }
    return d;
}

}  // namespace

NB_MODULE(brewFrames, m) {
    glue::main_interpreter_only(m);
    m.doc() = "Checksummed command frames of the station's coffee machine.";
    g_module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));

    glue::Scope scope = glue::module_scope(m);
    glue::def(scope, "crc16_ccitt", "def crc16_ccitt(data: bytes, init: int = 7439) -> int",
              "CRC-16 (polynomial 0x1021, MSB first, no final XOR) of data.", &crc16_ccitt,
              glue::arg("data"), glue::arg("init") = 7439);
    glue::def(scope, "append_crc", "def append_crc(packet: bytes) -> bytes",
              "packet followed by its checksum, high byte first.", &append_crc,
              glue::arg("packet"));
    glue::def(scope, "build_black_coffee",
              "def build_black_coffee(bev_id: int, qty: int, taste: int) -> bytes",
              "Recipe frame of a beverage without milk.", &build_black_coffee, glue::arg("bev_id"),
              glue::arg("qty"), glue::arg("taste"));
    glue::def(scope, "build_milk_coffee",
              "def build_milk_coffee(bev_id: int, coffee_qty: int, taste: int, "
              "milk_qty: int, inversion: int = 0) -> bytes",
              "Recipe frame of a milk beverage (note: taste comes before milk_qty).",
              &build_milk_coffee, glue::arg("bev_id"), glue::arg("coffee_qty"), glue::arg("taste"),
              glue::arg("milk_qty"), glue::arg("inversion") = 0);
    glue::def(scope, "start_brewing_process",
              "def start_brewing_process(comm, menu_name: str, user_qty: int, "
              "user_taste: int, user_milk: Optional[int] = None) -> bool",
              "Checks a beverage request against BEV_DEFAULTS and writes its recipe frame "
              "with comm.write; False (and one printed line) when refused.",
              &start_brewing_process, glue::arg("comm"), glue::arg("menu_name"),
              glue::arg("user_qty"), glue::arg("user_taste"), glue::arg("user_milk") = nb::none());

    m.attr("BEV_DEFAULTS") = make_catalogue();
    m.attr("CMD_STATUS") = to_bytes(brew::status_frame());
    m.attr("CMD_POWER_ON") = to_bytes(brew::power_on_frame());
}
