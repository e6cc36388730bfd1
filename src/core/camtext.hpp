// Text work of the video streamer's log lines: SDP and candidate summaries
// and the mask that stands for a TURN credential.
#pragma once

#include <string>
#include <string_view>

namespace tavok::camtext {

// The "m=video" and "a=rtpmap" lines of an SDP text (UTF-8), in order, joined
// by a line break and four spaces. Lines end where Python's str.splitlines
// ends them.
std::string summarize_sdp(std::string_view sdp);

// "IP=<addr> PORT=<port> TYPE=<typ>" from the fields of a candidate line split
// at single spaces; the text unchanged when it has fewer than eight fields.
std::string summarize_candidate(std::string_view candidate);

// What a credential is shown as in log lines: nothing of the secret, not
// even its length.
std::string_view credential_mask();

}  // namespace tavok::camtext
