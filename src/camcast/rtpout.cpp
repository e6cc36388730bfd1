#include "rtpout.hpp"

namespace tavok::camcast {

struct RtpOut::State {};

RtpOut::RtpOut(std::unique_ptr<State> state) : state_(std::move(state)) {}
RtpOut::~RtpOut() = default;

std::unique_ptr<RtpOut> RtpOut::open(nb::handle, std::string &why) {
    why = "not built yet";
    return nullptr;
}
bool RtpOut::current(nb::handle) const { return false; }
size_t RtpOut::send(const std::vector<std::vector<uint8_t>> &) { return 0; }
void RtpOut::settle(nb::handle) {}
uint64_t RtpOut::pending_packets() const { return 0; }
uint64_t RtpOut::pending_bytes() const { return 0; }

}  // namespace tavok::camcast
