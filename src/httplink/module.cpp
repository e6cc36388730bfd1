// TAVOK.variable.httpLink: a device-neutral REST client over one Requests
// session, with every request of the process serialised by `rest_lock`.
#include "../core/resttext.hpp"
#include "../py/glue.hpp"
#include "../py/pyclass.hpp"

#include <pythread.h>

#include <optional>
#include <string>

namespace nb = nanobind;
namespace glue = tavok::glue;

namespace {

// The module's dictionary: requests, rest_lock, PellLog, MainData and Event
// are looked up there when used. Kept for the process's life on purpose.
PyObject *g_dict = nullptr;

struct Names {
    PyObject *eventCallback, *session, *baseUrl, *timeout, *name, *acquire, *get,
        *post, *close, *raise_for_status, *json, *params, *json_kw, *timeout_kw, *print,
        *exceptions, *RequestException, *Session, *isRunningTPMProgram, *rstrip, *slash;
};
Names n{};

void init_names() {
    n.eventCallback = glue::interned("_eventCallback");
    n.session = glue::interned("_session");
    n.baseUrl = glue::interned("_baseUrl");
    n.timeout = glue::interned("_timeout");
    n.name = glue::interned("name");
    n.acquire = glue::interned("acquire");
    n.get = glue::interned("get");
    n.post = glue::interned("post");
    n.close = glue::interned("close");
    n.raise_for_status = glue::interned("raise_for_status");
    n.json = glue::interned("json");
    n.params = glue::interned("params");
    n.json_kw = n.json;
    n.timeout_kw = glue::interned("timeout");
    n.print = glue::interned("print");
    n.exceptions = glue::interned("exceptions");
    n.RequestException = glue::interned("RequestException");
    n.Session = glue::interned("Session");
    n.isRunningTPMProgram = glue::interned("isRunningTPMProgram");
    n.rstrip = glue::interned("rstrip");
    n.slash = glue::interned("/");
}

nb::object global(const char *name) { return glue::global(g_dict, name); }

using glue::call_method;

// obj.name(arg, kw=value)
nb::object call_kw(nb::handle obj, PyObject *name, nb::handle arg, PyObject *kw1,
                   nb::handle v1, PyObject *kw2 = nullptr, nb::handle v2 = {}) {
    nb::object func = glue::get(obj, name);
    nb::object kwnames = nb::steal(kw2 ? PyTuple_Pack(2, kw1, kw2) : PyTuple_Pack(1, kw1));
    if (!kwnames.is_valid())
        glue::raise_pending();
    return kw2 ? glue::call(func, {arg, v1, v2}, kwnames) : glue::call(func, {arg, v1}, kwnames);
}

nb::object concat(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r)
        glue::raise_pending();
    return nb::steal(r);
}

// ---------------------------------------------------------------------------
// rest_lock. Which thread holds it through us, so that connect() or
// _disconnect() called from an event callback (which runs under the lock)
// does not wait for itself. Only touched with the GIL held.
unsigned long g_owner = 0;
PyObject *g_held = nullptr;  // the lock object held; compared, never dereferenced

class RestLock {
  public:
    // `reentrant`: when this thread already holds the lock through us, join it.
    explicit RestLock(bool reentrant) : lock_(global("rest_lock")) {
        if (reentrant && g_held == lock_.ptr() && g_owner == PyThread_get_thread_ident())
            return;
        // Lock.acquire releases the GIL while it waits.
        call_method(lock_, n.acquire);
        acquired_ = true;
        g_owner = PyThread_get_thread_ident();
        g_held = lock_.ptr();
    }
    RestLock(const RestLock &) = delete;
    RestLock &operator=(const RestLock &) = delete;
    ~RestLock() { unlock(); }

    void unlock() noexcept {
        if (!acquired_)
            return;
        acquired_ = false;
        g_owner = 0;
        g_held = nullptr;
        glue::release_lock(lock_);
    }

  private:
    nb::object lock_;
    bool acquired_ = false;
};

// ---------------------------------------------------------------------------
// Logging and events.

nb::str utf8_str(const std::string &s) {
    PyObject *r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!r)
        glue::raise_pending();
    return nb::steal<nb::str>(r);
}

void to_utf8(nb::handle text, std::string &out) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b)
        glue::raise_pending();
    out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
}

// The log line with any password of a URL masked, the link's own first.
nb::str masked(nb::handle self, nb::handle line) {
    if (PyUnicode_FindChar(line.ptr(), '@', 0, PY_SSIZE_T_MAX, 1) == -1)
        return nb::borrow<nb::str>(line);
    std::string text, base;
    to_utf8(line, text);
    // Without a text base URL the generic URL masking still applies.
    PyObject *b = PyObject_GetAttr(self.ptr(), n.baseUrl);
    if (!b)
        PyErr_Clear();
    nb::object base_url = nb::steal(b);
    if (base_url.is_valid() && PyUnicode_Check(base_url.ptr()))
        to_utf8(base_url, base);
    return utf8_str(tavok::rest::mask_credentials(text, base));
}

void log(nb::handle self, nb::handle line) {
    nb::str text = masked(self, line);
    nb::object sink = global("PellLog");
    call_method(sink, n.print, {text});
}

nb::str join(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(p);
    PyObject *r = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!r)
        glue::raise_pending();
    return nb::steal<nb::str>(r);
}

// "HttpLink(" + str(name) + ") " + tail
nb::str tagged(nb::handle self, const char *tail) {
    nb::str label = nb::str(glue::get(self, n.name));
    return join({nb::str("HttpLink("), label, nb::str(") "), nb::str(tail)});
}

// The event, while the host's run flag equals True and a callback is set.
void report(nb::handle self, const char *code) {
    nb::object flag = glue::get(global("MainData"), n.isRunningTPMProgram);
    int running = PyObject_RichCompareBool(flag.ptr(), Py_True, Py_EQ);
    if (running < 0)
        glue::raise_pending();
    if (!running)
        return;
    nb::object callback = glue::get(self, n.eventCallback);
    if (callback.is_none())
        return;
    nb::object event = global("Event").attr(code);
    glue::call(callback, {event, self});
}

bool is_request_error(nb::python_error &e) {
    nb::object exc = glue::get(glue::get(global("requests"), n.exceptions), n.RequestException);
    return e.matches(exc);
}

nb::str error_text(nb::python_error &e) {
    PyObject *s = PyObject_Str(e.value().ptr());
    if (!s)
        glue::raise_pending();
    return nb::steal<nb::str>(s);
}

// ---------------------------------------------------------------------------
// HttpLink

void close_session(nb::handle self) {
    nb::object session = glue::get(self, n.session);
    if (session.is_none())
        return;
    call_method(session, n.close);
    glue::set(self, n.session, Py_None);
}

void init(nb::handle self, nb::handle eventCallback, nb::handle name) {
    glue::set(self, n.eventCallback, eventCallback);
    glue::set(self, n.session, Py_None);
    glue::set(self, n.baseUrl, Py_None);
    nb::object timeout = nb::steal(PyFloat_FromDouble(3.0));
    glue::set(self, n.timeout, timeout);
    glue::set(self, n.name, name);
}

void link_connect(nb::handle self, nb::handle baseUrl, nb::handle timeout, nb::handle probePath) {
    glue::check_str(baseUrl, "baseUrl");
    double t = glue::to_double(timeout);
    glue::check_str(probePath, "probePath", true);

    nb::object session;
    {
        // Under the lock, so that no request of another thread is in flight
        // on the session that this closes.
        RestLock lock(true);
        close_session(self);
        PyObject *stripped = PyObject_CallMethodOneArg(baseUrl.ptr(), n.rstrip, n.slash);
        if (!stripped)
            glue::raise_pending();
        glue::set(self, n.baseUrl, nb::steal(stripped));
        glue::set(self, n.timeout, nb::steal(PyFloat_FromDouble(t)));
        session = call_method(global("requests"), n.Session);
        glue::set(self, n.session, session);

        if (probePath.is_none()) {
            log(self, tagged(self, "세션 준비 완료 (연결 확인 생략)"));
            return;
        }
        try {
            nb::object url = concat(glue::get(self, n.baseUrl), probePath);
            nb::object reply =
                call_kw(session, n.get, url, n.timeout_kw, glue::get(self, n.timeout));
            call_method(reply, n.raise_for_status);
            log(self, tagged(self, "Connected!!!"));
            return;
        } catch (nb::python_error &e) {
            if (!is_request_error(e))
                throw;
            log(self, join({tagged(self, "연결 실패: "), error_text(e)}));
        }
    }
    // The probe failed. The lock is released for the callback, which may well
    // make requests of its own; the failed session is closed however the
    // callback ends, unless a newer connect has replaced it meanwhile.
    struct CloseFailed {
        nb::handle self;
        nb::handle session;
        void run() {
            RestLock lock(true);
            nb::object current = glue::get(self, n.session);
            if (current.is(session))
                close_session(self);
        }
    } closer{self, session};
    try {
        report(self, "COMM_VAR_FAILED_TO_CONNECT");
    } catch (...) {
        if (!PyGILState_Check())
            throw;  // a thread ended at shutdown: no Python from here on
        try {
            closer.run();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(self);
        }
        throw;
    }
    closer.run();
}

nb::object request(nb::handle self, bool write, nb::handle path, nb::handle arg) {
    RestLock lock(false);
    nb::object session = glue::get(self, n.session);
    if (session.is_none()) {
        report(self, "COMM_VAR_DISCONNECTED");
        return nb::none();
    }
    nb::object data;
    try {
        nb::object url = concat(glue::get(self, n.baseUrl), path);
        nb::object timeout = glue::get(self, n.timeout);
        nb::object reply = write ? call_kw(session, n.post, url, n.json_kw, arg, n.timeout_kw, timeout)
                                 : call_kw(session, n.get, url, n.params, arg, n.timeout_kw, timeout);
        call_method(reply, n.raise_for_status);
        data = call_method(reply, n.json);
    } catch (nb::python_error &e) {
        if (!is_request_error(e))
            throw;
        log(self, join({nb::str(write ? "REST write 실패 (" : "REST read 실패 ("), nb::borrow(path),
                        nb::str("): "), error_text(e)}));
        report(self, "COMM_VAR_DISCONNECTED");
        return nb::none();
    }
    glue::check_result(data, &PyDict_Type, "dict");
    return data;
}

nb::object link_read(nb::handle self, nb::handle path, nb::handle params) {
    glue::check_str(path, "path");
    glue::check_dict(params, "params", true);
    return request(self, false, path, params);
}

nb::object link_write(nb::handle self, nb::handle path, nb::handle body) {
    glue::check_str(path, "path");
    glue::check_dict(body, "body");
    return request(self, true, path, body);
}

void disconnect(nb::handle self) {
    RestLock lock(true);
    close_session(self);
}

// __del__: never raises, also while the interpreter shuts down and the
// module's globals are gone. It takes no lock: it may run on a thread that
// holds it.
PyObject *finalize(PyObject *self, PyObject *) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    glue::exit_safe_call([&] {
        try {
            close_session(self);
            log(self, nb::str("HttpLink instance is deleted."));
        } catch (nb::python_error &e) {
            (void)e;
        } catch (const std::exception &) {
        }
    });
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_RETURN_NONE;
}

PyMethodDef finalize_def = {"__del__", finalize, METH_NOARGS,
                            "Closes the session and logs the deletion."};

}  // namespace

NB_MODULE(httpLink, m) {
    m.doc() = "REST client: one HTTP session per link, one request at a time in the process.";
    g_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
    init_names();

    m.attr("requests") = nb::module_::import_("requests");
    nb::object threading = nb::module_::import_("threading");
    m.attr("threading") = threading;
    m.attr("Callable") = glue::import_from("typing", "Callable");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Event") = glue::import_from("TAVOK.const.event", "Event");
    m.attr("PellLog") = glue::import_from("TAVOK.pellutils.log", "PellLog");
    m.attr("MainData") = glue::import_from("TAVOK.data.mainData", "MainData");
    m.attr("rest_lock") = threading.attr("Lock")();

    nb::dict ns;
    ns["__init__"] = glue::method(
        "__init__", "def __init__(self, eventCallback: Callable[[int, Any], None], name=None)",
        "A link that is not connected; nothing is sent.", &init, glue::arg("self"),
        glue::arg("eventCallback"), glue::arg("name") = nb::none());
    ns["connect"] = glue::method(
        "connect",
        "def connect(self, baseUrl: str, timeout: float = 3.0, probePath: str = None)",
        "Opens a new session on baseUrl (trailing '/' removed); with probePath, confirms "
        "it with a GET of that path.",
        &link_connect, glue::arg("self"), glue::arg("baseUrl"), glue::arg("timeout") = 3.0,
        glue::arg("probePath") = nb::none());
    ns["read"] = glue::method(
        "read", "def read(self, path: str, params: dict = None) -> dict",
        "GET of the base URL + path; the decoded reply, or None when there is none.", &link_read,
        glue::arg("self"), glue::arg("path"), glue::arg("params") = nb::none());
    ns["write"] = glue::method(
        "write", "def write(self, path: str, body: dict) -> dict",
        "POST of body as JSON to the base URL + path; the decoded reply, or None.", &link_write,
        glue::arg("self"), glue::arg("path"), glue::arg("body"));
    ns["_disconnect"] = glue::method("_disconnect", "def _disconnect(self)",
                                     "Closes the session, if any.", &disconnect,
                                     glue::arg("self"));
    nb::object cls = glue::make_class(
        m, "HttpLink", "GET/POST client with JSON bodies against one base URL.", ns);
    PyObject *del = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &finalize_def);
    if (!del)
        glue::raise_pending();
    nb::setattr(cls, "__del__", nb::steal(del));
}
