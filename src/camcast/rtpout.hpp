// One live sender's way to the wire, beside aiortc's: its RTP packets are
// protected with our own libsrtp session and sent on the nominated ICE
// pair's UDP socket, without the GIL. aiortc keeps ICE, DTLS and RTCP.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavok::camcast {

namespace nb = nanobind;

class RtpOut {
  public:
    // With the GIL, from aiortc's RTCDtlsTransport (connected). Null, with
    // `why` set (for one log line), when it cannot: not connected, an SRTP
    // profile we do not know, the nominated pair relayed (TURN) or without a
    // plain UDP socket, a private name missing (checked at load), an object
    // not as the pinned aiortc makes it. Never raises.
    static std::unique_ptr<RtpOut> open(nb::handle dtls, std::string &why);
    // The same, for the sender's SSRC only (packets of another are not sent).
    // The 2-argument form takes the SSRC of the first packet sent.
    // Open before aiortc sends the sender's first packet: our session then
    // sees every packet of that SSRC and so keeps its rollover counter.
    static std::unique_ptr<RtpOut> open(nb::handle dtls, uint32_t ssrc, std::string &why);
    // With the GIL (it holds weak references).
    ~RtpOut();
    RtpOut(const RtpOut &) = delete;
    RtpOut &operator=(const RtpOut &) = delete;

    // With the GIL, cheap, once per frame: the DTLS transport still connected
    // and the nominated pair (and its socket) still the one opened.
    bool current(nb::handle dtls) const;

    // Without the GIL (one thread at a time for one RtpOut; the owner keeps
    // it alive meanwhile): protect and send each plaintext RTP packet in order;
    // returns how many went out. Stops at the first the socket will not take
    // (EAGAIN, an error) or that is not a plain RTP packet: the caller sends
    // that one and the rest aiortc's way (RTCDtlsTransport._send_rtp, which
    // for this transport protects our sender's packets with the same session,
    // so that one SSRC never goes through two sessions).
    // Packets go out on a socket of our own (a duplicate of asyncio's), so a
    // connection closed meanwhile by another thread cannot redirect them.
    size_t send(const std::vector<std::vector<uint8_t>> &packets);

    // With the GIL: add what went out to the DTLS transport's counters
    // (_RTCDtlsTransport__tx_bytes / __tx_packets), then zero our own.
    void settle(nb::handle dtls);

    // What went out since the last settle() (any thread).
    uint64_t pending_packets() const;
    uint64_t pending_bytes() const;

    struct State;  // rtpout.cpp

  private:
    explicit RtpOut(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavok::camcast
