"""A TURN allocation by a real client (aioice's), to see what a TURN server
takes: the relayed address it allocates, or the error code of its refusal."""

import asyncio

import pytest
from aioice import stun
from aioice.turn import create_turn_endpoint

from demo.turn import Coturn, TurnError


def coturn_fixture(folder, doc=None, **options):
    """A module-scoped fixture: coturn (Coturn(**options)) in a fresh folder
    of that name, started once for the module and stopped after it."""

    @pytest.fixture(scope="module")
    def fixture(tmp_path_factory):
        try:
            server = Coturn(tmp_path_factory.mktemp(folder), **options).start()
        except TurnError as exc:
            pytest.fail(str(exc))
        yield server
        server.stop()

    fixture.__doc__ = doc
    return fixture


class _Ended(asyncio.DatagramProtocol):
    def __init__(self):
        self.ended = asyncio.get_running_loop().create_future()

    def connection_lost(self, exc):
        if not self.ended.done():
            self.ended.set_result(None)


def allocate(port, username, password):
    """(relayed host, port) from the server on 127.0.0.1:port, or its error code (401: refused)."""

    async def run():
        try:
            transport, protocol = await create_turn_endpoint(_Ended, ("127.0.0.1", port), username, password)
        except stun.TransactionFailed as exc:
            return exc.response.attributes["ERROR-CODE"][0]
        try:
            return transport.get_extra_info("sockname")
        finally:
            transport.close()  # the allocation deleted, then the socket closed
            await asyncio.wait_for(protocol.ended, 10)

    return asyncio.run(run())
