"""Keep WebRTC on loopback for the demo and the tests.

aioice leaves 127.0.0.1 out of its host candidates, so on a machine whose only
usable peer is itself the streamer would offer nothing the browser can reach.
This is a demo/test arrangement, never part of the shipped modules.
"""
import aioice.ice

_original = aioice.ice.get_host_addresses


def _loopback_addresses(use_ipv4, use_ipv6):
    return ["127.0.0.1"] if use_ipv4 else []


def keep_ice_on_loopback():
    """Gather only 127.0.0.1 as the host candidate (aioice looks the function
    up at gathering time, so replacing the module attribute is enough)."""
    aioice.ice.get_host_addresses = _loopback_addresses


def restore():
    aioice.ice.get_host_addresses = _original


def is_loopback_candidate(candidate):
    """True when an SDP candidate line's connection address is on loopback."""
    parts = candidate.split(" ")
    return len(parts) > 5 and (parts[4].startswith("127.") or parts[4] == "::1")
