"""WebRTC arrangements for the demo and the tests on one closed machine.
Neither is part of the shipped modules.

1. aioice leaves 127.0.0.1 out of its host candidates, so where the only peer
   is on the same machine the streamer would offer nothing the browser can
   use. Here it gathers 127.0.0.1 alone, which also keeps all media on
   loopback.
2. The OpenSSL that the current cryptography wheels bundle offers DTLS 1.3,
   and Chromium's DTLS server never answers that ClientHello (the handshake
   stalls in "connecting"). Capping aiortc's DTLS context at 1.2 lets it
   complete.
"""
import aioice.ice
import aiortc.rtcdtlstransport as _dtls

DTLS1_2_VERSION = 0xFEFD

_original_hosts = aioice.ice.get_host_addresses
_original_context = _dtls.RTCCertificate._create_ssl_context


def _loopback_addresses(use_ipv4, use_ipv6):
    return ["127.0.0.1"] if use_ipv4 else []


def _dtls12_context(self, srtp_profiles):
    ctx = _original_context(self, srtp_profiles)
    ctx.set_max_proto_version(DTLS1_2_VERSION)
    return ctx


def arrange():
    """aioice and aiortc look both up when used, so replacing the attributes
    is enough, also for connections made by the compiled streamer."""
    aioice.ice.get_host_addresses = _loopback_addresses
    _dtls.RTCCertificate._create_ssl_context = _dtls12_context


def restore():
    aioice.ice.get_host_addresses = _original_hosts
    _dtls.RTCCertificate._create_ssl_context = _original_context


def is_loopback_candidate(candidate):
    """True when an SDP candidate line's connection address is on loopback."""
    parts = candidate.split(" ")
    return len(parts) > 5 and (parts[4].startswith("127.") or parts[4] == "::1")
