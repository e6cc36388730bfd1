// Path escaping and log masking of the REST link over arbitrary text.
#include "core/resttext.hpp"

#include <cstdlib>
#include <string>

namespace rest = tavok::rest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);

    // A segment never carries a separator, a query or a fragment, is never a
    // dot segment, and decodes back to the text it came from.
    if (auto seg = rest::escape_path_segment(in)) {
        if (seg->find_first_of("/?#") != std::string::npos || *seg == "." || *seg == "..")
            std::abort();
        std::string back;
        for (size_t i = 0; i < seg->size(); ++i) {
            if ((*seg)[i] == '%') {
                back += static_cast<char>(std::stoi(seg->substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                back += (*seg)[i];
            }
        }
        if (back != in)
            std::abort();
    } else if (in != "." && in != "..") {
        std::abort();
    }

    // Masking: split the input into a base URL and a line; masking twice
    // changes nothing more, and the base URL's password never survives when
    // the line prints the base URL itself.
    size_t cut = in.find('\n');
    std::string_view base = cut == std::string_view::npos ? std::string_view{} : in.substr(0, cut);
    std::string_view line = cut == std::string_view::npos ? in : in.substr(cut + 1);
    std::string once = rest::mask_credentials(line, base);
    // A base URL with a star in it can match again after masking, the mask's
    // own stars completing it; for any other, masking twice changes nothing.
    if (base.find('*') == std::string_view::npos && rest::mask_credentials(once, base) != once)
        std::abort();

    std::string secret = "http://user:S3cr3tPw@host:8080/api";
    std::string printed =
        rest::mask_credentials(std::string(line) + " " + secret + " tail", secret);
    if (printed.find("user:S3cr3tPw@") != std::string::npos)
        std::abort();
    return 0;
}
