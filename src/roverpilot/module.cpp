// TAVOK.manager.roverPilot: the mobile robot's REST API over one HttpLink.
#include "../core/resttext.hpp"
#include "../py/glue.hpp"

#include <string>

namespace nb = nanobind;
namespace glue = tavok::glue;

namespace {

// The module's dictionary (HttpLink is looked up there). Kept for the
// process's life on purpose.
PyObject *g_dict = nullptr;

struct Names {
    PyObject *restVar, *read, *write, *connect, *probePath, *get_status, *get_map_info,
        *extract_code, *code, *data;
};
Names n{};

void init_names() {
    n.restVar = glue::interned("_restVar");
    n.read = glue::interned("read");
    n.write = glue::interned("write");
    n.connect = glue::interned("connect");
    n.probePath = glue::interned("probePath");
    n.get_status = glue::interned("get_status");
    n.get_map_info = glue::interned("get_map_info");
    n.extract_code = glue::interned("_extract_code");
    n.code = glue::interned("code");
    n.data = glue::interned("data");
}

nb::object checked(PyObject *r) {
    if (!r)
        glue::raise_pending();
    return nb::steal(r);
}

nb::object link_of(nb::handle self) { return glue::get(self, n.restVar); }

// self._restVar.read(path)
nb::object query(nb::handle self, nb::handle path) {
    return glue::call_method(link_of(self), n.read, {path});
}
nb::object query(nb::handle self, const char *path) { return query(self, nb::str(path)); }

// self._extract_code(self._restVar.write(path, body))
nb::object command(nb::handle self, const char *path, nb::handle body) {
    nb::object reply = glue::call_method(link_of(self), n.write, {nb::str(path), body});
    return glue::call_method(self, n.extract_code, {reply});
}

nb::object item(nb::handle obj, PyObject *key) { return glue::item(obj, key); }

// R.get("code") == 0
bool succeeded(nb::handle reply) {
    nb::object code;
    if (PyDict_CheckExact(reply.ptr())) {
        PyObject *v =
            glue::exit_safe_call([&] { return PyDict_GetItemWithError(reply.ptr(), n.code); });
        if (!v && PyErr_Occurred())
            glue::raise_pending();
        code = v ? nb::borrow(v) : nb::none();
    } else {
        code = glue::call_method(reply, "get", {n.code});
    }
    return glue::compare(code, nb::int_(0), Py_EQ);
}

// One reply of self.<query>(), then data[key1][key2]...; `found` is false
// (and the result None) when there was no reply or its code was not 0.
nb::object derived(nb::handle self, PyObject *query, std::initializer_list<glue::Name> keys,
                   bool *found = nullptr) {
    if (found)
        *found = false;
    nb::object reply = glue::call_method(self, query);
    if (reply.is_none() || !succeeded(reply))
        return nb::none();
    if (found)
        *found = true;
    nb::object v = item(reply, n.data);
    for (glue::Name k : keys)
        v = glue::item(v, k);
    return v;
}

// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle eventCallback, nb::handle name) {
    nb::object cls = glue::global(g_dict, "HttpLink");
    glue::set(self, n.restVar, glue::call(cls, {eventCallback, name}));
}

void rover_connect(nb::handle self, nb::handle addr, nb::handle port) {
    glue::check_str(addr, "addr");
    glue::check_int(port, "port");
    nb::object digits = glue::str(port);
    nb::object base =
        checked(PyUnicode_FromFormat("http://%U:%U/api/v3", addr.ptr(), digits.ptr()));
    nb::object func = glue::get(link_of(self), n.connect);
    nb::object kwnames = checked(PyTuple_Pack(1, n.probePath));
    glue::call(func, {base, nb::str("/robot/brief")}, kwnames);
}

nb::object extract_code(nb::handle, nb::handle result) {
    glue::check_dict(result, "result", true);
    if (result.is_none())
        return nb::int_(-1);
    PyObject *code =
        glue::exit_safe_call([&] { return PyDict_GetItemWithError(result.ptr(), n.code); });
    if (!code) {
        if (PyErr_Occurred())
            glue::raise_pending();
        return nb::int_(-1);
    }
    glue::check_result(code, &PyLong_Type, "int");
    return nb::borrow(code);
}

nb::object get_status(nb::handle self) { return query(self, "/robot/status"); }
nb::object get_pose(nb::handle self) { return query(self, "/robot/pose"); }
nb::object get_brief(nb::handle self) { return query(self, "/robot/brief"); }

nb::object get_battery_percent(nb::handle self) {
    bool found;
    nb::object percent = derived(self, n.get_status, {"battery", "percent"}, &found);
    if (!found)
        return percent;
    return glue::number(percent, nb::int_(100), PyNumber_Multiply);
}

nb::object get_current_pose(nb::handle self) { return derived(self, n.get_status, {"pose"}); }
nb::object get_errors(nb::handle self) { return derived(self, n.get_status, {"error"}); }

nb::object get_map_list(nb::handle self) { return query(self, "/map"); }
nb::object get_map_info(nb::handle self) { return query(self, "/map/info"); }
nb::object get_map_size(nb::handle self) { return query(self, "/map/size"); }

nb::object get_map_content_by_name(nb::handle self, nb::handle name) {
    glue::check_str(name, "name");
    auto segment = tavok::rest::escape_path_segment(glue::utf8_of(name));
    if (!segment)
        return nb::none();  // a dot segment would name another endpoint
    return query(self, glue::str_of("/map/content/name/" + *segment));
}

nb::object get_waypoints(nb::handle self) { return derived(self, n.get_map_info, {"waypoint"}); }
nb::object get_task_list(nb::handle self) { return derived(self, n.get_map_info, {"task"}); }

nb::object as_float(nb::handle v) { return checked(PyFloat_FromDouble(glue::to_double(v))); }

nb::object go_to_point(nb::handle self, nb::handle x, nb::handle y, nb::handle rz,
                       nb::handle stop_flag) {
    nb::object fx = as_float(x), fy = as_float(y), frz = as_float(rz);
    nb::dict body;
    body["x"] = fx;
    body["y"] = fy;
    body["rz"] = frz;
    body["stopFlag"] = stop_flag;
    return command(self, "/robot/go", body);
}

nb::object run_task(nb::handle self, nb::handle name, nb::handle index) {
    glue::check_str(name, "name");
    glue::check_list(index, "index", true);
    nb::object idx = nb::borrow(index);
    if (idx.is_none()) {
        nb::list first;
        first.append(0);
        idx = first;
    }
    nb::dict body;
    body["name"] = name;
    body["index"] = idx;
    return command(self, "/robot/task", body);
}

bool assertions_on() {
    PyObject *debug = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
    return debug == nullptr || glue::truthy(debug);
}

nb::object set_state(nb::handle self, nb::handle state) {
    glue::check_str(state, "state");
    if (assertions_on()) {
        bool known = false;
        for (const char *s : {"stop", "start", "pause"})
            known = known || PyUnicode_CompareWithASCIIString(state.ptr(), s) == 0;
        if (!known) {
            PyErr_SetString(PyExc_AssertionError, "state는 stop/start/pause 중 하나여야 함");
            glue::raise_pending();
        }
    }
    nb::dict body;
    body["state"] = state;
    return command(self, "/robot/state", body);
}

nb::object set_cart_mode(nb::handle self, nb::handle enable) {
    nb::dict body;
    body["cart"] = enable;
    return command(self, "/robot/cart", body);
}

nb::object move_cmd(nb::handle self, nb::handle linear, nb::handle angular) {
    nb::object fl = as_float(linear), fa = as_float(angular);
    nb::dict body;
    body["linear"] = fl;
    body["angular"] = fa;
    return command(self, "/robot/move", body);
}

}  // namespace

NB_MODULE(roverPilot, m) {
    glue::main_interpreter_only(m);
    m.doc() = "The mobile robot's REST API: status, maps, tasks and motion commands.";
    g_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
    init_names();
    m.attr("HttpLink") = glue::import_from("TAVOK.variable.httpLink", "HttpLink");

    auto self = glue::arg("self");
    glue::Scope scope = glue::class_scope(m, "RoverPilot");
    glue::def(scope, "__init__",
              "def __init__(self, eventCallback: Callable[[int, Any], None], name=None)",
              "Creates the robot's HttpLink; nothing is sent.", &init, self,
              glue::arg("eventCallback"), glue::arg("name") = nb::none());
    glue::def(scope, "connect", "def connect(self, addr: str, port: int = 80)",
              "Connects the link to http://addr:port/api/v3, probing /robot/brief.", &rover_connect,
              self, glue::arg("addr"), glue::arg("port") = 80);
    glue::def(scope, "_extract_code", "def _extract_code(self, result: dict) -> int",
              "The robot's result code of a reply: -1 without a reply or a code.", &extract_code,
              self, glue::arg("result"));

    struct Query {
        const char *name, *sig, *doc;
        nb::object (*fn)(nb::handle);
    };
    const Query queries[] = {
        {"get_status", "def get_status(self)", "GET /robot/status: the whole reply, or None.",
         &get_status},
        {"get_pose", "def get_pose(self)", "GET /robot/pose: pose with lidar data, or None.",
         &get_pose},
        {"get_brief", "def get_brief(self)", "GET /robot/brief: the summary state, or None.",
         &get_brief},
        {"get_battery_percent", "def get_battery_percent(self)",
         "data.battery.percent of the status, times 100, or None.", &get_battery_percent},
        {"get_current_pose", "def get_current_pose(self)", "data.pose of the status, or None.",
         &get_current_pose},
        {"get_errors", "def get_errors(self)", "data.error of the status, or None.", &get_errors},
        {"get_map_list", "def get_map_list(self)", "GET /map: the stored maps, or None.",
         &get_map_list},
        {"get_map_info", "def get_map_info(self)",
         "GET /map/info: the loaded map with its waypoints and tasks, or None.", &get_map_info},
        {"get_map_size", "def get_map_size(self)",
         "GET /map/size: the loaded map's name and size, or None.", &get_map_size},
        {"get_waypoints", "def get_waypoints(self)", "data.waypoint of the map info, or None.",
         &get_waypoints},
        {"get_task_list", "def get_task_list(self)", "data.task of the map info, or None.",
         &get_task_list},
    };
    for (const Query &q : queries)
        glue::def(scope, q.name, q.sig, q.doc, q.fn, self);

    glue::def(scope, "get_map_content_by_name", "def get_map_content_by_name(self, name: str)",
              "GET /map/content/name/<name>: that map's data, or None.", &get_map_content_by_name,
              self, glue::arg("name"));
    glue::def(scope, "go_to_point",
              "def go_to_point(self, x: float, y: float, rz: float = 0.0, stop_flag: bool = False)",
              "Drives to (x, y) with orientation rz; the result code.", &go_to_point, self,
              glue::arg("x"), glue::arg("y"), glue::arg("rz") = 0.0,
              glue::arg("stop_flag") = false);
    glue::def(scope, "run_task", "def run_task(self, name: str, index: list = None)",
              "Runs the robot's task `name` (index [0] by default); the result code.", &run_task,
              self, glue::arg("name"), glue::arg("index") = nb::none());
    glue::def(scope, "set_state", "def set_state(self, state: str)",
              "Sets the run state: \"stop\", \"start\" or \"pause\"; the result code.", &set_state,
              self, glue::arg("state"));
    glue::def(scope, "set_cart_mode", "def set_cart_mode(self, enable: bool)",
              "Cart (hand-push) mode on or off; the result code.", &set_cart_mode, self,
              glue::arg("enable"));
    glue::def(scope, "move", "def move(self, linear: float = 0.0, angular: float = 0.0)",
              "Jogs the robot (m/s, rad/s); the result code.", &move_cmd, self,
              glue::arg("linear") = 0.0, glue::arg("angular") = 0.0);

    glue::make_class(scope, "Domain manager of the mobile robot over one HttpLink.");
}
