// SDP and candidate summaries and the credential mask of the streamer's log
// lines over arbitrary bytes.
#include "core/camtext.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace camtext = tavok::camtext;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Any byte or UTF-8 sequence at which str.splitlines ends a line.
bool has_boundary(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r' || c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e))
            return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            return true;
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);

    // SDP summary: only whole kept lines, each with its prefix, none holding
    // a line end, each found in the input, at most one per input line; and
    // summarising the kept lines again gives the same summary.
    std::string sdp = camtext::summarize_sdp(in);
    if (in.find("m=video") == std::string_view::npos &&
        in.find("a=rtpmap") == std::string_view::npos)
        check(sdp.empty());
    if (!sdp.empty()) {
        std::string rejoined;
        for (std::string_view line : split(sdp, "\n    ")) {
            check(starts_with(line, "m=video") || starts_with(line, "a=rtpmap"));
            check(!has_boundary(line));
            check(in.find(line) != std::string_view::npos);
            rejoined += line;
            rejoined += "\r\n";
        }
        check(sdp.size() <= in.size() + 4 * split(sdp, "\n    ").size());
        check(camtext::summarize_sdp(rejoined) == sdp);
    }

    // Candidate summary: fields by position at single spaces, or the text
    // unchanged when it has fewer than eight.
    std::string cand = camtext::summarize_candidate(in);
    std::vector<std::string_view> parts = split(in, " ");
    if (parts.size() < 8) {
        check(cand == in);
    } else {
        check(cand == "IP=" + std::string(parts[4]) + " PORT=" + std::string(parts[5]) +
                          " TYPE=" + std::string(parts[7]));
    }

    // The mask is one fixed text that tells nothing of any secret.
    std::string_view mask = camtext::credential_mask();
    check(!mask.empty() && mask == camtext::credential_mask());
    check(mask.find_first_not_of('*') == std::string_view::npos);
    return 0;
}
