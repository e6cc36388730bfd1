// ICE server configuration and the summaries that keep log lines short.
#include "../core/camtext.hpp"
#include "common.hpp"

namespace tavok::camcast {

namespace {

nb::object get_or_none(nb::handle mapping, const char *key) {
    return glue::call_method(mapping, "get", {s(key)});
}

nb::object build_ice_config(nb::handle iceServers) {
    glue::check_list(iceServers, "iceServers");
    nb::object server_type = global("RTCIceServer");
    nb::object keywords = glue::kwnames({"urls", "username", "credential"});
    nb::list servers;
    glue::for_each(iceServers, [&](nb::handle entry) {
        servers.append(glue::call(server_type,
                                  {get_or_none(entry, "urls"), get_or_none(entry, "username"),
                                   get_or_none(entry, "credential")},
                                  keywords));
    });
    return glue::call(global("RTCConfiguration"), {servers}, glue::kwnames({"iceServers"}));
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
    nb::object mapping_type;
    glue::for_each(iceServers, [&](nb::handle item) {
        nb::object entry = nb::borrow(item);
        bool is_dict = PyDict_Check(entry.ptr());
        if (!is_dict) {
            // _buildIceConfig reads any mapping through get, so a mapping's
            // credential is just as secret as a dictionary's.
            if (!mapping_type.is_valid())
                mapping_type = glue::get(glue::import("collections.abc"), "Mapping");
            if (!glue::is_instance(entry, mapping_type)) {
                shown.append(entry);
                return;
            }
        }
        bool has =
            is_dict
                ? glue::exit_safe_call([&] { return PyDict_Contains(entry.ptr(), key.ptr()); }) == 1
                : glue::contains(entry, key);
        if (is_dict && PyErr_Occurred())
            glue::raise_pending();
        if (has) {
            nb::object copy = nb::steal(is_dict ? PyDict_Copy(entry.ptr()) : PyDict_New());
            if (!copy.is_valid() || (!is_dict && glue::exit_safe_call([&] {
                                                     return PyDict_Merge(copy.ptr(), entry.ptr(),
                                                                         1);
                                                 }) < 0))
                glue::raise_pending();
            std::string_view mask = camtext::credential_mask();
            copy[key] = str_of(mask);
            entry = copy;
        }
        shown.append(entry);
    });
    return glue::repr(shown);
}

}  // namespace tavok::camcast
