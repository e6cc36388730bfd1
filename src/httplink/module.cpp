// TAVOK.variable.httpLink: a device-neutral REST client over one Requests
// session, with every request of the process serialised by `rest_lock`.
#include "../core/resttext.hpp"
#include "../py/glue.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace nb = nanobind;
namespace glue = tavok::glue;

namespace {

// The module's dictionary: requests, rest_lock, PellLog, MainData and Event
// are looked up there when used. Kept for the process's life on purpose.
PyObject *g_dict = nullptr;

struct Names {
    PyObject *eventCallback, *session, *baseUrl, *timeout, *name, *acquire, *get, *post, *close,
        *raise_for_status, *json, *params, *json_kw, *timeout_kw, *print, *exceptions,
        *RequestException, *Session, *isRunningTPMProgram, *rstrip, *slash, *stream, *raw, *read1,
        *headers, *content_length, *content, *content_consumed, *connection, *sock, *gettimeout,
        *settimeout, *ReadTimeout, *Request, *prepare;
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
    n.stream = glue::interned("stream");
    n.raw = glue::interned("raw");
    n.read1 = glue::interned("read1");
    n.headers = glue::interned("headers");
    n.content_length = glue::interned("Content-Length");
    n.content = glue::interned("_content");
    n.content_consumed = glue::interned("_content_consumed");
    n.connection = glue::interned("connection");
    n.sock = glue::interned("sock");
    n.gettimeout = glue::interned("gettimeout");
    n.settimeout = glue::interned("settimeout");
    n.ReadTimeout = glue::interned("ReadTimeout");
    n.Request = glue::interned("Request");
    n.prepare = glue::interned("prepare");
}

nb::object global(glue::Name name) { return glue::global(g_dict, name); }

using glue::call_method;

// obj.name(arg, kw1=v1, ...): up to three keywords.
nb::object call_kw(nb::handle obj, PyObject *name, nb::handle arg,
                   std::initializer_list<std::pair<PyObject *, nb::handle>> kws) {
    nb::object func = glue::get(obj, name);
    nb::object kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    if (!kwnames.is_valid())
        glue::raise_pending();
    Py_ssize_t i = 0;
    nb::handle v[3];
    for (auto &[k, value] : kws) {
        PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(k));
        v[i++] = value;
    }
    switch (kws.size()) {
    case 1:
        return glue::call(func, {arg, v[0]}, kwnames);
    case 2:
        return glue::call(func, {arg, v[0], v[1]}, kwnames);
    default:
        return glue::call(func, {arg, v[0], v[1], v[2]}, kwnames);
    }
}

nb::object concat(nb::handle a, nb::handle b) { return glue::number(a, b, PyNumber_Add); }

// ---------------------------------------------------------------------------
// rest_lock, as each thread holds it through us: the lock objects it holds,
// innermost first, in a chain of the holders on its stack. An event callback
// or a log sink runs under the lock; a connect() or _disconnect() made from
// it joins the hold, and a request made from it is refused (it would wait for
// its own thread for ever). Whatever lock the module's rest_lock is when the
// call is made: one a host put there is tracked the same way. Only touched
// with the GIL held.
class RestLock;
thread_local RestLock *t_innermost = nullptr;

class RestLock {
  public:
    // `join`: when this thread already holds `lock` through us, hold nothing more.
    RestLock(nb::handle lock, bool join) {
        if (join && held_here(lock))
            return;
        // Lock.acquire releases the GIL while it waits.
        held_.emplace(glue::Held::acquire(lock));
        lock_ = lock.ptr();
        outer_ = t_innermost;
        t_innermost = this;
    }
    explicit RestLock(bool join) : RestLock(global("rest_lock"), join) {}
    RestLock(const RestLock &) = delete;
    RestLock &operator=(const RestLock &) = delete;
    ~RestLock() { unlock(); }

    void unlock() noexcept {
        if (!held_)
            return;
        for (RestLock **p = &t_innermost; *p; p = &(*p)->outer_)
            if (*p == this) {
                *p = outer_;
                break;
            }
        lock_ = nullptr;
        held_->release();
        held_.reset();
    }

    // Whether this thread holds `lock` through us now.
    static bool held_here(nb::handle lock) noexcept {
        for (const RestLock *r = t_innermost; r; r = r->outer_)
            if (r->lock_ == lock.ptr())
                return true;
        return false;
    }

  private:
    std::optional<glue::Held> held_;
    PyObject *lock_ = nullptr;  // compared, never dereferenced (held_ keeps it)
    RestLock *outer_ = nullptr;
};

// ---------------------------------------------------------------------------
// Logging and events.

// The log line with any password of a URL masked, the link's own first.
nb::str masked(nb::handle self, nb::handle line) {
    // Without a text base URL the generic URL masking still applies.
    PyObject *b = glue::exit_safe_call([&] { return PyObject_GetAttr(self.ptr(), n.baseUrl); });
    if (!b)
        PyErr_Clear();
    nb::object base_url = nb::steal(b);
    bool own = base_url.is_valid() && PyUnicode_Check(base_url.ptr());
    auto has_at = [](nb::handle text) {
        return PyUnicode_FindChar(text.ptr(), '@', 0, PY_SSIZE_T_MAX, 1) != -1;
    };
    // The base URL's password may be printed cut short, without its "@".
    if (!has_at(line) && !(own && has_at(base_url)))
        return nb::borrow<nb::str>(line);
    std::string text = glue::utf8_of(line), base;
    if (own)
        base = glue::utf8_of(base_url);
    return glue::str_of(tavok::rest::mask_credentials(text, base));
}

void log(nb::handle self, nb::handle line) {
    nb::str text = masked(self, line);
    nb::object sink = global("PellLog");
    call_method(sink, n.print, {text});
}

using glue::cat;

// "HttpLink(" + str(name) + ") " + tail
nb::str tagged(nb::handle self, const char *tail) {
    nb::str label = glue::str(glue::get(self, n.name));
    return cat({nb::str("HttpLink("), label, nb::str(") "), nb::str(tail)});
}

// The event, while the host's run flag equals True and a callback is set.
void report(nb::handle self, glue::Name code) {
    nb::object flag = glue::get(global("MainData"), n.isRunningTPMProgram);
    if (!glue::compare(flag, Py_True, Py_EQ))
        return;
    nb::object callback = glue::get(self, n.eventCallback);
    if (callback.is_none())
        return;
    nb::object event = glue::get(global("Event"), code);
    glue::call(callback, {event, self});
}

nb::str error_text(const nb::python_error &e) { return glue::str(e.value()); }

// ---------------------------------------------------------------------------
// One exchange with the device, bounded.
//
// The link's time-out bounds the whole request, not each socket read: the
// reply is streamed and its body read one socket read at a time, each read
// given what is left of the time-out (as are the reads of its status line and
// headers, by the session's connections), so a device that trickles its answer
// holds rest_lock (and every other link) for no longer than that. A body
// above MAX_REPLY_BYTES is not read on. Either way the connection is dropped
// and the failure is a Requests error like the library's own.

using Clock = std::chrono::steady_clock;

enum class Step { send, body, status, decode };

// Raises a Requests error of class `cls_name` (of requests.exceptions).
[[noreturn]] void raise_request_error(PyObject *cls_name, nb::handle text) {
    nb::object cls = glue::get(glue::get(global("requests"), n.exceptions), cls_name);
    nb::object err = glue::call(cls, {text});
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    glue::raise_pending();
}

[[noreturn]] void raise_timed_out(nb::handle url, double timeout) {
    nb::object text = nb::steal(
        PyUnicode_FromFormat("Read timed out: no whole reply from %U within the time-out (%R s)",
                             url.ptr(), nb::steal(PyFloat_FromDouble(timeout)).ptr()));
    if (!text.is_valid())
        glue::raise_pending();
    raise_request_error(n.ReadTimeout, text);
}

[[noreturn]] void raise_too_large(nb::handle url, long long limit) {
    nb::object text = nb::steal(PyUnicode_FromFormat(
        "Reply from %U larger than MAX_REPLY_BYTES (%lld bytes): not read", url.ptr(), limit));
    if (!text.is_valid())
        glue::raise_pending();
    raise_request_error(n.RequestException, text);
}

long long reply_limit() {
    nb::object limit = global("MAX_REPLY_BYTES");
    long long v = 0;
    if (!PyLong_Check(limit.ptr()) || !glue::as_long_long(limit, v) || v < 0) {
        PyErr_SetString(PyExc_ValueError, "MAX_REPLY_BYTES must be a non-negative int");
        glue::raise_pending();
    }
    return v;
}

// The attribute, or an invalid object when it is missing (a stand-in session).
nb::object maybe_attr(nb::handle obj, PyObject *name) {
    PyObject *v = glue::exit_safe_call([&] { return PyObject_GetAttr(obj.ptr(), name); });
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            glue::raise_pending();
        PyErr_Clear();
        return {};
    }
    return nb::steal(v);
}

// The socket under a streamed reply, or invalid where the library keeps none.
nb::object reply_socket(nb::handle raw) {
    nb::object conn = maybe_attr(raw, n.connection);
    if (!conn.is_valid() || conn.is_none())
        return {};
    nb::object sock = maybe_attr(conn, n.sock);
    if (!sock.is_valid() || sock.is_none())
        return {};
    return sock;
}

// Reads the streamed body into the reply, as the library does when it is not
// streamed; afterwards the connection goes back to the session's pool.
void read_body(nb::handle reply, nb::handle url, Clock::time_point deadline, double timeout) {
    nb::object raw = maybe_attr(reply, n.raw);
    nb::object read1 = raw.is_valid() ? maybe_attr(raw, n.read1) : nb::object();
    if (!read1.is_valid())
        return;  // not a streamed library reply: json() reads what it has
    long long limit = reply_limit();
    nb::object declared =
        call_method(glue::get(reply, n.headers), n.get, {nb::handle(n.content_length)});
    if (!declared.is_none()) {
        nb::object length =
            nb::steal(glue::exit_safe_call([&] { return PyNumber_Long(declared.ptr()); }));
        long long v = 0;
        if (!length.is_valid())
            PyErr_Clear();  // the library judges a malformed length itself
        else if (!glue::as_long_long(length, v) || v > limit)
            raise_too_large(url, limit);
    }
    nb::object sock = reply_socket(raw);
    nb::object before = sock.is_valid() ? call_method(sock, n.gettimeout) : nb::object();
    nb::object chunk_size = nb::steal(PyLong_FromLong(1 << 16));
    nb::list chunks;
    long long size = 0;
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0)
            raise_timed_out(url, timeout);
        if (sock.is_valid())
            call_method(sock, n.settimeout, {nb::steal(PyFloat_FromDouble(left))});
        nb::object data = glue::call(read1, {chunk_size});
        if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) == 0)
            break;
        size += PyBytes_GET_SIZE(data.ptr());
        if (size > limit)
            raise_too_large(url, limit);
        chunks.append(data);
    }
    if (sock.is_valid())
        call_method(sock, n.settimeout, {before});
    nb::object body = PyList_GET_SIZE(chunks.ptr()) == 1
                          ? nb::borrow(PyList_GET_ITEM(chunks.ptr(), 0))
                          : call_method(nb::bytes("", 0), glue::interned("join"), {chunks});
    glue::set(reply, n.content, body);
    glue::set(reply, n.content_consumed, Py_True);
    call_method(reply, n.close);
}

// A base URL that the library cannot even prepare a request of (a password
// it cannot encode, a host label too long): the device cannot be reached, a
// communication failure like any other.
bool base_url_unusable(nb::handle self) {
    nb::object request_cls = maybe_attr(global("requests"), n.Request);
    if (!request_cls.is_valid())
        return false;  // a stand-in library: nothing to tell by
    std::optional<nb::python_error> err;
    try {
        nb::object request = glue::call(request_cls, {nb::str("GET"), glue::get(self, n.baseUrl)});
        call_method(request, n.prepare);
    } catch (nb::python_error &e) {
        err.emplace(std::move(e));
    }
    return err.has_value() && err->matches(PyExc_Exception);
}

bool matches_urllib3_error(const nb::python_error &e) {
    nb::object mod =
        nb::steal(glue::exit_safe_call([] { return PyImport_ImportModule("urllib3.exceptions"); }));
    if (!mod.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object base = maybe_attr(mod, glue::interned("HTTPError"));
    return base.is_valid() && e.matches(base);
}

// Whether the error of `step` is a communication failure of the device.
bool is_failure(nb::handle self, const nb::python_error &e, Step step) {
    nb::object exc = glue::get(glue::get(global("requests"), n.exceptions), n.RequestException);
    if (e.matches(exc))
        return true;
    switch (step) {
    // A URL that the HTTP library refuses to parse, or one Requests cannot
    // even prepare: the device cannot be reached. Other errors (a negative
    // time-out, say) stay the caller's.
    // Text of the query that cannot be encoded cannot go on the wire either.
    case Step::send:
        return e.matches(PyExc_UnicodeEncodeError) ||
               (e.matches(PyExc_ValueError) &&
                (matches_urllib3_error(e) || base_url_unusable(self)));
    case Step::body:
        return matches_urllib3_error(e);
    case Step::status:
        return false;
    case Step::decode:
        return e.matches(PyExc_Exception);  // any undecodable body
    }
    return false;
}

// The whole request's time-out: the link's float, or, where a host has set
// the library's (connect, read) pair, their sum; anything else (no limit, or
// a value the library refuses itself) bounds nothing here.
double deadline_seconds(nb::handle timeout) {
    auto seconds = [](PyObject *v) {
        double d = glue::exit_safe_call([&] { return PyFloat_AsDouble(v); });
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return HUGE_VAL;
        }
        return d;
    };
    if (PyTuple_Check(timeout.ptr()) && PyTuple_GET_SIZE(timeout.ptr()) == 2)
        return seconds(PyTuple_GET_ITEM(timeout.ptr(), 0)) +
               seconds(PyTuple_GET_ITEM(timeout.ptr(), 1));
    return seconds(timeout.ptr());
}

// ---------------------------------------------------------------------------
// The deadline on the link's own connections. The library bounds each socket
// read by the time-out, so a device that trickles its status line and headers
// could keep a request (and rest_lock) for as long as it likes. The link's
// session makes its connections with classes of ours: once connected, the
// socket becomes one whose reads are each given no more than what is left of
// the request's deadline (a read past it times out as the library's own do).
// Nothing else changes: same requests, same pools, same connection reuse.

// The deadline of the request this thread is making through us; none outside.
thread_local Clock::time_point t_deadline = Clock::time_point::max();

class DeadlineScope {
  public:
    explicit DeadlineScope(Clock::time_point deadline) : before_(t_deadline) {
        t_deadline = deadline;
    }
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;
    ~DeadlineScope() { t_deadline = before_; }

  private:
    Clock::time_point before_;
};

struct DeadlineClasses {
    PyObject *plain_base = nullptr, *tls_base = nullptr;            // socket.socket, ssl.SSLSocket
    PyObject *plain = nullptr, *tls = nullptr;                      // ours, of each
    PyObject *plain_recv_into = nullptr, *tls_recv_into = nullptr;  // the bases' own reads
    PyObject *http_connect = nullptr, *https_connect = nullptr;
    PyObject *pools = nullptr;  // {"http": ..., "https": ...}: our pool classes
};
DeadlineClasses g_dl{};  // kept for the process's life

// base_recv_into(self, *args), its socket time-out cut to what is left.
nb::object deadline_recv_into(PyObject *base_recv_into, nb::handle self,
                              std::initializer_list<nb::handle> args) {
    auto forward = [&] {
        switch (args.size()) {
        case 1:
            return glue::call(base_recv_into, {self, args.begin()[0]});
        case 2:
            return glue::call(base_recv_into, {self, args.begin()[0], args.begin()[1]});
        default:
            return glue::call(base_recv_into,
                              {self, args.begin()[0], args.begin()[1], args.begin()[2]});
        }
    };
    if (t_deadline == Clock::time_point::max())
        return forward();
    double left = std::chrono::duration<double>(t_deadline - Clock::now()).count();
    if (left <= 0) {
        PyErr_SetString(PyExc_TimeoutError, "timed out");
        glue::raise_pending();
    }
    nb::object before = call_method(self, n.gettimeout);
    if (!before.is_none()) {
        double b = glue::to_double(before);
        if (b <= left)
            return forward();  // this read cannot outlast the deadline
    }
    call_method(self, n.settimeout, {nb::steal(PyFloat_FromDouble(left))});
    nb::object data;
    std::optional<nb::python_error> err;
    try {
        data = forward();
    } catch (nb::python_error &e) {
        err.emplace(std::move(e));
    }
    call_method(self, n.settimeout, {before});
    if (err)
        throw std::move(*err);
    return data;
}

// After the library's connect: the connection's socket reads against the deadline.
void deadline_connect(PyObject *base_connect, nb::handle self) {
    glue::call(base_connect, {self});
    nb::object sock = maybe_attr(self, n.sock);
    if (!sock.is_valid())
        return;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(sock.ptr()));
    PyObject *ours = type == g_dl.plain_base ? g_dl.plain
                     : type == g_dl.tls_base ? g_dl.tls
                                             : nullptr;
    if (ours)  // a tunnel's own transport, say, is left as it is
        glue::set(sock, glue::interned("__class__"), ours);
}

// `named_as_base`: the library's error texts (so the log lines) name pools and
// connections by their class; ours take the base's names, and they stay as they are.
nb::object make_subclass(nb::handle m, const char *name, const char *doc, nb::handle base,
                         bool named_as_base, const std::function<void(glue::Scope &)> &fill) {
    glue::Scope scope = glue::class_scope(m, name);
    fill(scope);
    nb::object cls = glue::make_class(scope, doc, base);
    if (named_as_base)
        for (glue::Name attr :
             {glue::Name("__module__"), glue::Name("__name__"), glue::Name("__qualname__")})
            glue::set(cls, glue::interned(attr), glue::get(base, attr));
    return cls;
}

void init_deadline_classes(nb::handle m) {
    nb::object socket_cls = glue::import_from("socket", "socket");
    nb::object ssl_cls = glue::import_from("ssl", "SSLSocket");
    g_dl.plain_base = Py_NewRef(socket_cls.ptr());
    g_dl.tls_base = Py_NewRef(ssl_cls.ptr());
    g_dl.plain_recv_into = Py_NewRef(glue::get(socket_cls, "recv_into").ptr());
    g_dl.tls_recv_into = Py_NewRef(glue::get(ssl_cls, "recv_into").ptr());
    const char *sock_doc = "The socket of one of a link's connections: each read ends by the "
                           "request's deadline.";
    nb::object plain =
        make_subclass(m, "_DeadlineSocket", sock_doc, socket_cls, false, [](glue::Scope &s) {
            s.target["__slots__"] = nb::tuple();
            glue::def(
                s, "recv_into", "def recv_into(self, buffer, nbytes=0, flags=0) -> int",
                "socket.recv_into, ending by the request's deadline.",
                [](nb::handle self, nb::handle buffer, nb::handle nbytes, nb::handle flags) {
                    return deadline_recv_into(g_dl.plain_recv_into, self, {buffer, nbytes, flags});
                },
                glue::arg("self"), glue::arg("buffer"), glue::arg("nbytes") = 0,
                glue::arg("flags") = 0);
        });
    nb::object tls =
        make_subclass(m, "_DeadlineSSLSocket", sock_doc, ssl_cls, false, [](glue::Scope &s) {
            s.target["__slots__"] = nb::tuple();
            glue::def(
                s, "recv_into", "def recv_into(self, buffer, nbytes=None, flags=0) -> int",
                "ssl.SSLSocket.recv_into, ending by the request's deadline.",
                [](nb::handle self, nb::handle buffer, nb::handle nbytes, nb::handle flags) {
                    return deadline_recv_into(g_dl.tls_recv_into, self, {buffer, nbytes, flags});
                },
                glue::arg("self"), glue::arg("buffer"), glue::arg("nbytes") = nb::none(),
                glue::arg("flags") = 0);
        });
    g_dl.plain = Py_NewRef(plain.ptr());
    g_dl.tls = Py_NewRef(tls.ptr());

    nb::object http_conn = glue::import_from("urllib3.connection", "HTTPConnection");
    nb::object https_conn = glue::import_from("urllib3.connection", "HTTPSConnection");
    g_dl.http_connect = Py_NewRef(glue::get(http_conn, "connect").ptr());
    g_dl.https_connect = Py_NewRef(glue::get(https_conn, "connect").ptr());
    const char *conn_doc = "One of a link's connections: its socket reads against the request's "
                           "deadline.";
    nb::object our_http =
        make_subclass(m, "_DeadlineHTTPConnection", conn_doc, http_conn, true, [](glue::Scope &s) {
            glue::def(
                s, "connect", "def connect(self) -> None", "Connects, as the library does.",
                [](nb::handle self) { deadline_connect(g_dl.http_connect, self); },
                glue::arg("self"));
        });
    nb::object our_https = make_subclass(
        m, "_DeadlineHTTPSConnection", conn_doc, https_conn, true, [](glue::Scope &s) {
            glue::def(
                s, "connect", "def connect(self) -> None", "Connects, as the library does.",
                [](nb::handle self) { deadline_connect(g_dl.https_connect, self); },
                glue::arg("self"));
        });
    const char *pool_doc = "A pool of a link's session, of connections that keep the request's "
                           "deadline.";
    nb::object http_pool =
        make_subclass(m, "_DeadlineHTTPConnectionPool", pool_doc,
                      glue::import_from("urllib3.connectionpool", "HTTPConnectionPool"), true,
                      [&](glue::Scope &s) { s.target["ConnectionCls"] = our_http; });
    nb::object https_pool =
        make_subclass(m, "_DeadlineHTTPSConnectionPool", pool_doc,
                      glue::import_from("urllib3.connectionpool", "HTTPSConnectionPool"), true,
                      [&](glue::Scope &s) { s.target["ConnectionCls"] = our_https; });
    nb::dict pools;
    pools["http"] = http_pool;
    pools["https"] = https_pool;
    g_dl.pools = Py_NewRef(pools.ptr());
}

// The session's own pool managers make their pools of our classes; nothing
// global changes. A stand-in session without them is left as it is.
void keep_deadlines(nb::handle session) {
    nb::object adapters = maybe_attr(session, glue::interned("adapters"));
    if (!adapters.is_valid() || !PyDict_Check(adapters.ptr()))
        return;
    glue::for_each(call_method(adapters, "values"), [](nb::handle adapter) {
        nb::object manager = maybe_attr(adapter, glue::interned("poolmanager"));
        if (!manager.is_valid() ||
            !maybe_attr(manager, glue::interned("pool_classes_by_scheme")).is_valid())
            return;
        glue::set(manager, glue::interned("pool_classes_by_scheme"),
                  nb::steal(PyDict_Copy(g_dl.pools)));
    });
}

struct Exchange {
    nb::object data;                        // the decoded reply (read_json)
    std::optional<nb::python_error> error;  // a communication failure
};

// The request, its whole reply, the status and (read_json) the decoded body.
// An error that is no communication failure propagates.
Exchange exchange(nb::handle self, nb::handle session, bool write, nb::handle url, nb::handle arg,
                  bool read_json) {
    nb::object timeout = glue::get(self, n.timeout);
    double t = deadline_seconds(timeout);
    Clock::time_point deadline = Clock::now();
    if (t > 0 && t < 1e9)
        deadline += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    else
        deadline = Clock::time_point::max();
    Exchange out;
    nb::object reply;
    Step step = Step::send;
    DeadlineScope scope(deadline);
    try {
        reply = write ? call_kw(session, n.post, url,
                                {{n.json_kw, arg}, {n.timeout_kw, timeout}, {n.stream, Py_True}})
                      : call_kw(session, n.get, url,
                                {{n.params, arg}, {n.timeout_kw, timeout}, {n.stream, Py_True}});
        step = Step::body;
        read_body(reply, url, deadline, t);
        step = Step::status;
        call_method(reply, n.raise_for_status);
        if (read_json) {
            step = Step::decode;
            out.data = call_method(reply, n.json);
        }
    } catch (nb::python_error &e) {
        out.error.emplace(std::move(e));
    }
    if (!out.error)
        return out;
    if (reply.is_valid()) {
        // Drops the connection of a reply not read to its end.
        std::optional<nb::python_error> close_error;
        try {
            call_method(reply, n.close);
        } catch (nb::python_error &e) {
            close_error.emplace(std::move(e));
        }
    }
    if (!is_failure(self, *out.error, step))
        throw std::move(*out.error);
    return out;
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
        glue::set(self, n.baseUrl, call_method(baseUrl, n.rstrip, {n.slash}));
        glue::set(self, n.timeout, nb::steal(PyFloat_FromDouble(t)));
        session = call_method(global("requests"), n.Session);
        keep_deadlines(session);
        glue::set(self, n.session, session);

        if (probePath.is_none()) {
            log(self, tagged(self, "세션 준비 완료 (연결 확인 생략)"));
            return;
        }
        nb::object url = concat(glue::get(self, n.baseUrl), probePath);
        Exchange probe = exchange(self, session, false, url, Py_None, false);
        if (!probe.error) {
            log(self, tagged(self, "Connected!!!"));
            return;
        }
        log(self, cat({tagged(self, "연결 실패: "), error_text(*probe.error)}));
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
    // Errors are kept in the handlers and dealt with after them: nothing
    // calls into Python from inside a catch handler.
    std::exception_ptr failed;
    try {
        report(self, "COMM_VAR_FAILED_TO_CONNECT");
    } catch (const std::exception &) {
        failed = std::current_exception();
    }
    if (!failed) {
        closer.run();
        return;
    }
    nb::object close_error;
    try {
        closer.run();
    } catch (nb::python_error &e) {
        close_error = glue::caught(e);
    }
    if (close_error.is_valid())
        glue::unraisable(close_error, self);
    std::rethrow_exception(failed);
}

// The one line of a request refused on a thread that holds rest_lock. A log
// sink that makes requests itself is refused without a word while it writes
// that line. No event: the device has not failed, and the event callback is
// most likely the caller.
thread_local bool t_refusing = false;

nb::object refuse(nb::handle self, bool write, nb::handle path) {
    if (t_refusing)
        return nb::none();
    struct Refusing {
        Refusing() { t_refusing = true; }
        ~Refusing() { t_refusing = false; }
    } refusing;
    log(self, cat({tagged(self, write ? "REST write 실패 (" : "REST read 실패 ("), nb::borrow(path),
                   nb::str("): rest_lock을 잡고 있는 스레드에서 다시 요청함 (이벤트 콜백이나 로그 "
                           "안에서는 요청할 수 없음)")}));
    return nb::none();
}

nb::object request(nb::handle self, bool write, nb::handle path, nb::handle arg) {
    nb::object rest_lock = global("rest_lock");
    if (RestLock::held_here(rest_lock))
        return refuse(self, write, path);
    RestLock lock(rest_lock, false);
    nb::object session = glue::get(self, n.session);
    if (session.is_none()) {
        report(self, "COMM_VAR_DISCONNECTED");
        return nb::none();
    }
    nb::object url = concat(glue::get(self, n.baseUrl), path);
    Exchange reply = exchange(self, session, write, url, arg, true);
    if (reply.error) {
        log(self, cat({nb::str(write ? "REST write 실패 (" : "REST read 실패 ("), nb::borrow(path),
                       nb::str("): "), error_text(*reply.error)}));
        report(self, "COMM_VAR_DISCONNECTED");
        return nb::none();
    }
    nb::object data = reply.data;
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
PyObject *finalize(PyObject *, PyObject *self) {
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

// Plain C: takes self as its one argument, like the worker body of camCast.
PyMethodDef finalize_def = {"__del__", finalize, METH_O, nullptr};

}  // namespace

NB_MODULE(httpLink, m) {
    glue::main_interpreter_only(m);
    m.doc() = "REST client: one HTTP session per link, one request at a time in the process.\n\n"
              "MAX_REPLY_BYTES (int, 16 MiB): the largest reply body a device may send; a larger "
              "one is a communication failure and is not read on.";
    g_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
    init_names();

    m.attr("requests") = nb::module_::import_("requests");
    nb::object threading = nb::module_::import_("threading");
    m.attr("threading") = threading;
    // Only the annotations' texts use them: imported, as loading must fail
    // without them, but not kept in the module's namespace.
    glue::import_from("typing", "Callable");
    glue::import_from("typing", "Any");
    m.attr("Event") = glue::import_from("TAVOK.const.event", "Event");
    m.attr("PellLog") = glue::import_from("TAVOK.pellutils.log", "PellLog");
    m.attr("MainData") = glue::import_from("TAVOK.data.mainData", "MainData");
    m.attr("rest_lock") = call_method(threading, "Lock");
    init_deadline_classes(m);
    // Looked up at each request, so the host may change it.
    m.attr("MAX_REPLY_BYTES") = nb::int_(16 * 1024 * 1024);
    nb::dict annotations;
    annotations["MAX_REPLY_BYTES"] = nb::str("int");
    m.attr("__annotations__") = annotations;

    glue::Scope scope = glue::class_scope(m, "HttpLink");
    glue::def(scope, "__init__",
              "def __init__(self, eventCallback: Callable[[int, Any], None], name=None)",
              "A link that is not connected; nothing is sent.", &init, glue::arg("self"),
              glue::arg("eventCallback"), glue::arg("name") = nb::none());
    glue::def(scope, "connect",
              "def connect(self, baseUrl: str, timeout: float = 3.0, probePath: str = None)",
              "Opens a new session on baseUrl (trailing '/' removed); with probePath, confirms "
              "it with a GET of that path.",
              &link_connect, glue::arg("self"), glue::arg("baseUrl"), glue::arg("timeout") = 3.0,
              glue::arg("probePath") = nb::none());
    glue::def(scope, "read", "def read(self, path: str, params: dict = None) -> dict",
              "GET of the base URL + path; the decoded reply, or None when there is none.",
              &link_read, glue::arg("self"), glue::arg("path"), glue::arg("params") = nb::none());
    glue::def(scope, "write", "def write(self, path: str, body: dict) -> dict",
              "POST of body as JSON to the base URL + path; the decoded reply, or None.",
              &link_write, glue::arg("self"), glue::arg("path"), glue::arg("body"));
    glue::def(scope, "_disconnect", "def _disconnect(self)", "Closes the session, if any.",
              &disconnect, glue::arg("self"));
    nb::object del = nb::steal(PyCFunction_NewEx(&finalize_def, nullptr, nullptr));
    if (!del.is_valid())
        glue::raise_pending();
    glue::add(scope, "__del__", del, "def __del__(self)",
              "Closes the session and logs the deletion.");
    glue::make_class(scope, "GET/POST client with JSON bodies against one base URL.");
}
