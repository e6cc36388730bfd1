// ICE server configuration and the summaries that keep log lines short.
#include "../core/camtext.hpp"
#include "common.hpp"

namespace tavok::camcast {

namespace {

nb::object get_or_none(nb::handle mapping, const char *key) {
    return mapping.attr("get")(key);
}

nb::object build_ice_config(nb::handle iceServers) {
    glue::check_list(iceServers, "iceServers");
    nb::object server_type = global("RTCIceServer");
    nb::list servers;
    nb::object it = nb::steal(PyObject_GetIter(iceServers.ptr()));
    if (!it.is_valid())
        glue::raise_pending();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(item);
        servers.append(server_type(nb::arg("urls") = get_or_none(entry, "urls"),
                                   nb::arg("username") = get_or_none(entry, "username"),
                                   nb::arg("credential") = get_or_none(entry, "credential")));
    }
    if (PyErr_Occurred())
        glue::raise_pending();
    return global("RTCConfiguration")(nb::arg("iceServers") = servers);
}

nb::str summarize_sdp(nb::handle sdp) {
    glue::check_str(sdp, "sdp");
    return str_of(camtext::summarize_sdp(utf8_of(sdp)));
}

nb::str summarize_candidate(nb::handle candidate) {
    glue::check_str(candidate, "candidateStr");
    return str_of(camtext::summarize_candidate(utf8_of(candidate)));
}

}  // namespace

void register_signalling(nb::module_ &m) {
    glue::Scope scope = glue::module_scope(m);
    glue::def(scope, "_buildIceConfig", "def _buildIceConfig(iceServers: list) -> RTCConfiguration",
              "The peer connection's configuration: one RTCIceServer per entry, from its "
              "urls, username and credential (each read with get).",
              &build_ice_config, glue::arg("iceServers"));
    glue::def(scope, "_summarizeSdp", "def _summarizeSdp(sdp: str) -> str",
              "The m=video and a=rtpmap lines of an SDP text, for the log.", &summarize_sdp,
              glue::arg("sdp"));
    glue::def(scope, "_summarizeCandidate", "def _summarizeCandidate(candidateStr: str) -> str",
              "A candidate line shortened for the log to \"IP=<addr> PORT=<port> TYPE=<typ>\"; "
              "the text unchanged when it has fewer than eight fields.",
              &summarize_candidate, glue::arg("candidateStr"));
}

// The printed form of an ICE server list with every credential masked.
nb::str masked_servers(nb::handle iceServers) {
    nb::list shown;
    nb::str key("credential");
    nb::object it = nb::steal(PyObject_GetIter(iceServers.ptr()));
    if (!it.is_valid())
        glue::raise_pending();
    nb::object mapping_type;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(item);
        bool is_dict = PyDict_Check(entry.ptr());
        if (!is_dict) {
            // _buildIceConfig reads any mapping through get, so a mapping's
            // credential is just as secret as a dictionary's.
            if (!mapping_type.is_valid())
                mapping_type = nb::module_::import_("collections.abc").attr("Mapping");
            int r = PyObject_IsInstance(entry.ptr(), mapping_type.ptr());
            if (r < 0)
                glue::raise_pending();
            if (r == 0) {
                shown.append(entry);
                continue;
            }
        }
        int has = is_dict ? PyDict_Contains(entry.ptr(), key.ptr())
                          : PySequence_Contains(entry.ptr(), key.ptr());
        if (has < 0)
            glue::raise_pending();
        if (has) {
            nb::object copy = nb::steal(is_dict ? PyDict_Copy(entry.ptr()) : PyDict_New());
            if (!copy.is_valid() || (!is_dict && PyDict_Merge(copy.ptr(), entry.ptr(), 1) < 0))
                glue::raise_pending();
            std::string_view mask = camtext::credential_mask();
            copy[key] = str_of(mask);
            entry = copy;
        }
        shown.append(entry);
    }
    if (PyErr_Occurred())
        glue::raise_pending();
    return nb::steal<nb::str>(PyObject_Repr(shown.ptr()));
}

}  // namespace tavok::camcast
