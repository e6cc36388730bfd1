"""Takes the README's picture of the console with live video:
.venv/bin/python -m demo.screenshot [docs/console.png]"""
import os
import pathlib
import shutil
import sys

_root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_root / "host"))

from TAVOK.pellutils.log import PellLog  # noqa: E402

from demo.station import Station, parse_args  # noqa: E402

FLAGS = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--use-fake-device-for-media-stream",
         "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns"]


def main(out="docs/console.png"):
    from playwright.sync_api import sync_playwright
    PellLog.echo = False
    station = Station(parse_args(["--port", "0", "--mqtt-port", "0", "--ws-port", "0"])).start()
    try:
        with sync_playwright() as pw:
            args = FLAGS + (["--no-sandbox"] if os.geteuid() == 0 else [])
            browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=args)
            page = browser.new_page(viewport={"width": 1500, "height": 900})
            page.goto(station.console.url)
            page.wait_for_function("window.stationConsole.state.framesDecoded >= 90", timeout=30000)
            # Give the robot something to do and the coffee machine an order.
            page.click("#btn-task")
            page.select_option("#bev", "cappuccino")
            page.click("#btn-order")
            page.wait_for_function("document.querySelectorAll('#orders li').length >= 1", timeout=10000)
            page.wait_for_function("document.getElementById('robot-task').textContent !== 'none'", timeout=10000)
            page.wait_for_function("window.stationConsole.state.latencyMs !== null", timeout=10000)
            page.wait_for_timeout(1500)  # let the robot move off the dock for the picture
            pathlib.Path(out).parent.mkdir(parents=True, exist_ok=True)
            page.screenshot(path=out, full_page=True)
            browser.close()
    finally:
        station.stop()
    print(out)


if __name__ == "__main__":
    main(*sys.argv[1:])
