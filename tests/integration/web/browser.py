"""Headless Chromium from Debian's chromium package, driven by its chromedriver through
python3-selenium, and a small static file server; shared by the controller page's tests."""

import http.server
import os
import shutil
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

# Nothing reaches the network beyond 127.0.0.1, and nothing is downloaded.
FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--window-size=1280,900",
]


class Browser:
    """A fresh headless Chromium with its own profile; a context manager giving the driver.
    `flags` are added to the usual ones."""

    def __init__(self, flags=()):
        self.flags = list(flags)

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="rh-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + self.flags:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_script_timeout(90)
        return self.driver

    def __exit__(self, *exc):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def console(driver):
    """The page's console messages so far, for failure reports."""
    try:
        return "\n".join(entry["message"] for entry in driver.get_log("browser"))
    except Exception as error:  # the log is a diagnostic only
        return f"(no console log: {error})"


def wait_for(condition, seconds, what, step=0.05):
    """Polls `condition` (a browser or a process outside this one) until it gives a true value;
    raises AssertionError naming `what` after `seconds` (a function: what it says by then)."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what() if callable(what) else what}")
        time.sleep(step)


class StaticFiles:
    """Serves directories on 127.0.0.1 under URL prefixes: {"/web/": "/path/to/web", "/": ...}."""

    def __init__(self, roots):
        self.roots = sorted(roots.items(), key=lambda item: -len(item[0]))

    def __enter__(self):
        roots = self.roots

        class Handler(http.server.SimpleHTTPRequestHandler):
            extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                              ".js": "text/javascript", ".html": "text/html; charset=utf-8"}

            def translate_path(self, path):
                path = path.split("?", 1)[0].split("#", 1)[0]
                for prefix, root in roots:
                    if path.startswith(prefix):
                        rest = path[len(prefix):]
                        parts = [p for p in rest.split("/") if p and p not in (".", "..")]
                        return os.path.join(root, *parts)
                return os.path.join(roots[-1][1], "missing")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
