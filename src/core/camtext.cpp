#include "camtext.hpp"

#include <vector>

namespace tavok::camtext {

namespace {

// Length of the line boundary at s[i], 0 when there is none. The boundaries
// are those of str.splitlines, in UTF-8.
size_t boundary(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '\r':
        return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case '\n':
    case '\x0b':
    case '\x0c':
    case '\x1c':
    case '\x1d':
    case '\x1e':
        return 1;
    case 0xC2:  // U+0085
        return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(s[i + 2]);
            if (d == 0xA8 || d == 0xA9)
                return 3;
        }
        return 0;
    default:
        return 0;
    }
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string summarize_sdp(std::string_view sdp) {
    std::string out;
    bool first = true;
    size_t start = 0;
    auto take = [&](std::string_view line) {
        if (!starts_with(line, "m=video") && !starts_with(line, "a=rtpmap"))
            return;
        if (!first)
            out += "\n    ";
        out += line;
        first = false;
    };
    for (size_t i = 0; i < sdp.size();) {
        size_t n = boundary(sdp, i);
        if (n == 0) {
            ++i;
            continue;
        }
        take(sdp.substr(start, i - start));
        i += n;
        start = i;
    }
    if (start < sdp.size())
        take(sdp.substr(start));
    return out;
}

std::string summarize_candidate(std::string_view candidate) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t sp = candidate.find(' ', start);
        if (sp == std::string_view::npos) {
            parts.push_back(candidate.substr(start));
            break;
        }
        parts.push_back(candidate.substr(start, sp - start));
        start = sp + 1;
    }
    if (parts.size() < 8)
        return std::string(candidate);
    std::string out = "IP=";
    out += parts[4];
    out += " PORT=";
    out += parts[5];
    out += " TYPE=";
    out += parts[7];
    return out;
}

std::string_view credential_mask() { return "***"; }

}  // namespace tavok::camtext
