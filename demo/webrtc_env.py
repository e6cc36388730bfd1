"""WebRTC arrangement for the demo, the tests and the benchmark on one closed
machine; not part of the shipped modules.

aioice leaves 127.0.0.1 out of its host candidates, so where the browser is on
the same machine the streamer would offer nothing it can use. Here it gathers
127.0.0.1 alone, which also keeps all media on loopback.

The DTLS handshake is left as the streamer makes it: the end-to-end tests are
what shows that it still completes with Chromium (cryptography 51's OpenSSL
offers DTLS 1.3 and the handshake stalls, hence the pin in pyproject.toml).
"""

import aioice.ice

_original_hosts = aioice.ice.get_host_addresses


def _loopback_addresses(use_ipv4, use_ipv6):
    return ["127.0.0.1"] if use_ipv4 else []


def arrange():
    """aioice looks the function up at gathering time, so replacing the module
    attribute is enough, also for connections made by the compiled streamer."""
    aioice.ice.get_host_addresses = _loopback_addresses


def restore():
    aioice.ice.get_host_addresses = _original_hosts


# Chromium's switches for the console runs of the tests, the benchmarks and the
# screenshots (with chromium_flags, which adds the station's certificate). A
# granted fake camera unlocks the loopback host candidate.
CHROMIUM_FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
]


def chromium_flags(certs):
    """CHROMIUM_FLAGS, and trust in the station's server key (demo.pki) for
    its HTTPS page and its broker's wss://: that key alone, every other
    certificate is checked as usual."""
    return [*CHROMIUM_FLAGS, certs.chromium_flag()]
