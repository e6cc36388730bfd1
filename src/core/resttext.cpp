#include "resttext.hpp"

#include <vector>

namespace tavok::rest {

std::optional<std::string> escape_path_segment(std::string_view text) {
    if (text == "." || text == "..")
        return std::nullopt;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '%':
            out += "%25";
            break;
        case '/':
            out += "%2F";
            break;
        case '?':
            out += "%3F";
            break;
        case '#':
            out += "%23";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

constexpr std::string_view kMask = "***";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

void replace_all(std::string &s, std::string_view from, std::string_view to) {
    if (from.empty())
        return;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The user information ("user:pw") of a URL as urllib splits it: the
// authority runs from after "//" (or from the start when there is no scheme)
// to the first "/", "?" or "#", and the user information ends at its last "@".
// A password holding "/", "?" or "#" ends that authority early, and the
// library then prints the URL whole (no scheme, or one it has no adapter
// for): the user information is then all before the URL's last "@", when
// that has a ":" in it.
std::string_view userinfo_of(std::string_view url) {
    size_t start = 0;
    if (size_t sep = url.find("//"); sep != std::string_view::npos)
        start = sep + 2;
    std::string_view rest = url.substr(start);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        return authority.substr(0, at);
    size_t at = rest.rfind('@');
    if (at == std::string_view::npos || rest.substr(0, at).find(':') == std::string_view::npos)
        return {};
    return rest.substr(0, at);
}

// Characters that end a URL inside a library's message.
bool ends_url(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           c == '\'' || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
           c == '[' || c == ']';
}

}  // namespace

std::string mask_credentials(std::string_view line, std::string_view base_url) {
    std::string out(line);
    if (out.find('@') == std::string::npos && base_url.find('@') == std::string_view::npos)
        return out;

    // The link's own credentials, wherever and however they are printed.
    std::string_view info = userinfo_of(base_url);
    if (size_t colon = info.find(':'); colon != std::string_view::npos && colon + 1 < info.size()) {
        std::vector<std::string> forms{std::string(info), percent_decode(info)};
        for (const std::string &form : forms) {
            size_t c = form.find(':');
            if (c == std::string::npos || c + 1 >= form.size())
                continue;
            std::string masked = form.substr(0, c + 1);
            masked += kMask;
            replace_all(out, form + "@", masked + "@");
            // A password cut short at "/", "?" or "#": the library may print
            // the user and the head of the password as a host and port.
            size_t cut = form.find_first_of("/?#", c + 1);
            if (cut != std::string::npos && cut > c + 1 &&
                form.find('*', c + 1) == std::string::npos)
                replace_all(out, form.substr(0, cut), masked);
        }
    }

    // Any other URL with a password in it.
    for (size_t pos = out.find("://"); pos != std::string::npos; pos = out.find("://", pos + 3)) {
        size_t start = pos + 3;
        size_t end = start;
        while (end < out.size() && !ends_url(out[end]))
            ++end;
        std::string_view authority(out.data() + start, end - start);
        size_t at = authority.rfind('@');
        if (at == std::string_view::npos)
            continue;
        size_t colon = authority.find(':');
        if (colon == std::string_view::npos || colon > at)
            continue;
        std::string_view pw = authority.substr(colon + 1, at - colon - 1);
        if (pw.empty() || pw == kMask)
            continue;
        out.replace(start + colon + 1, pw.size(), kMask);
    }
    return out;
}

}  // namespace tavok::rest
