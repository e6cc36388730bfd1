// Text helpers of the REST link: what goes into a request path and what goes
// into a log line. Plain C++ over UTF-8 bytes, no Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavok::rest {

// One path segment from outside text: "%", "/", "?" and "#" are
// percent-encoded so that the text cannot reach another endpoint or start a
// query or fragment; every other byte is left for the HTTP library to encode.
// "." and ".." are dot segments on the wire whatever their encoding (the
// library decodes %2E), so they have no segment form: nullopt.
std::optional<std::string> escape_path_segment(std::string_view text);

// The line with the password of every URL's user information ("user:pw@")
// replaced by "***". `base_url` is the link's own base URL: its user
// information is also masked where a library prints it without a scheme,
// raw or percent-decoded.
std::string mask_credentials(std::string_view line, std::string_view base_url = {});

}  // namespace tavok::rest
