#!/usr/bin/python3
"""From a step drawn on the host's screen to the controller page painting it, in headless Chromium.

The real relay (remote-relay) serves the real page; rh_bench_page_host runs the real host on a
1920x1080 Xvfb screen showing the stream benchmark's moving desktop, whose step number is a
barcode in the top right corner. The page signs in (hd) and streams; the benchmark then has the
screen step RATE times a second and records, in the page, without changing the page's code
(a script added before the page's own through the DevTools protocol):

- when each video packet arrived (a first listener on the page's WebSocket),
- when it went to the decoder and came out of it (VideoDecoder.decode and its output callback),
- when the page drew it (the end of CanvasRenderingContext2D.drawImage of the VideoFrame, or of
  putImageData of the pixels the frame's copyTo gave),
- when it was painted: an animation-frame loop reads the barcode off the page's canvas each frame;
  the first frame showing a step is when that step was painted (the frame's callback, just before
  the frame is produced).

Times are milliseconds on the wall clock (performance.timeOrigin + performance.now() in the page,
CLOCK_REALTIME on the host's side). For each painted step: drawn -> packet at the page (the host's
capture and encoding, the relay, delivery), -> decode call, -> decoded, -> drawn to the canvas,
-> painted, and drawn -> painted in all, as p50 / p99 over the steps.

    page_latency.py --build BUILD_DIR [--web WEB_DIR] [--seconds S] [--rate HZ] [--runs N] [--link KBIT/MS]

With --link (root), the host runs in a network namespace of its own, its upload shaped by tc tbf
(queue 250 ms) and its round trip stretched by rh_bench_link's delay stage, as in that benchmark;
the relay serves the page over TLS in another namespace, where the browser runs too. The
namespaces are rhpage<pid>-{host,link,relay}, deleted at the end.

BUILD_DIR holds remote-host, server/remote-relay and bench/rh_bench_page_host.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "web"))

from browser import Browser, console, wait_for  # noqa: E402
from controller_page_test import Relay, frames, sign_in  # noqa: E402

PASSWORD = "page latency bench password"

# Runs in the page before its own scripts. Records by sequence number; reads the barcode (24
# blocks of 16x16 pixels in the top right corner: 20 bits of the step, 4 of a check) at every
# animation frame once started.
PROBE = r"""
(() => {
  const clock = () => performance.timeOrigin + performance.now();
  const record = { arrived: {}, submitted: {}, decoded: {}, drawn: {}, painted: [], queue: [], config: null,
                   unreadable: 0, running: false, ways: { drawImage: 0, putImageData: 0 } };
  window.__latency = record;

  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        if (event.data instanceof ArrayBuffer && event.data.byteLength > 9) {
          const seq = Number(new DataView(event.data).getBigUint64(0));
          record.arrived[seq] = clock();
        }
      });
    }
  };

  if (window.VideoDecoder) {
    const NativeDecoder = window.VideoDecoder;
    window.VideoDecoder = class extends NativeDecoder {
      constructor(init) {
        super({ ...init, output: (frame) => { record.decoded[frame.timestamp] = clock(); init.output(frame); } });
      }
      configure(config) {
        record.config = { ...config, description: undefined };
        return super.configure(config);
      }
      decode(chunk) {
        record.submitted[chunk.timestamp] = clock();
        record.queue.push(this.decodeQueueSize);
        return super.decode(chunk);
      }
    };
  }

  const nativeDraw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
    const result = nativeDraw.call(this, source, ...rest);
    if (window.VideoFrame && source instanceof VideoFrame) {
      record.drawn[source.timestamp] = clock();
      record.ways.drawImage += 1;
    }
    return result;
  };
  // Or the frame's pixels, converted by copyTo, put on the canvas.
  let copied = null;
  if (window.VideoFrame) {
    const nativeCopy = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function (...args) {
      const seq = this.timestamp;
      return nativeCopy.apply(this, args).then((layout) => { copied = seq; return layout; });
    };
  }
  const nativePut = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    const result = nativePut.apply(this, args);
    if (copied !== null) {
      record.drawn[copied] = clock();
      record.ways.putImageData += 1;
    }
    copied = null;
    return result;
  };

  function check(step) {
    return (step ^ (step >> 4) ^ (step >> 8) ^ (step >> 12) ^ (step >> 16) ^ 5) & 15;
  }
  function readStep(canvas) {
    if (canvas.width < 384 || canvas.height < 16) return null;
    const left = canvas.width - 384;
    const data = canvas.getContext('2d').getImageData(left, 0, 384, 16).data;
    let code = 0;
    for (let bit = 0; bit < 24; bit++) {
      let sum = 0;
      for (let row = 4; row < 12; row++) {
        for (let column = 4; column < 12; column++) {
          const i = (row * 384 + bit * 16 + column) * 4;
          sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
        }
      }
      const mean = sum / 64;
      if (mean > 80 && mean < 170) return null;
      if (mean >= 170) code |= 1 << bit;
    }
    const step = code & 0xfffff;
    return (code >>> 20) === check(step) ? step : null;
  }

  let last = null;
  function frame() {
    if (!record.running) return;
    const at = clock();
    const canvas = document.getElementById('screen');
    const step = canvas ? readStep(canvas) : null;
    if (step === null) {
      record.unreadable += 1;
    } else if (step !== last) {
      const seqs = Object.keys(record.drawn).map(Number);
      record.painted.push([step, at, seqs.length ? Math.max(...seqs) : null]);
      last = step;
    }
    requestAnimationFrame(frame);
  }
  record.start = () => { record.running = true; requestAnimationFrame(frame); };
  record.stop = () => { record.running = false; };
})();
"""


def percentiles(values):
    if not values:
        return "      -        -"
    values = sorted(values)

    def at(fraction):
        position = fraction * (len(values) - 1)
        below = int(position)
        above = min(len(values) - 1, below + 1)
        return values[below] + (values[above] - values[below]) * (position - below)
    return f"{at(0.5):7.1f}  {at(0.99):7.1f}"


class PageHost:
    def __init__(self, binary, host, relay_url, prefix=()):
        self.process = subprocess.Popen([*prefix, binary, host, relay_url, PASSWORD], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.info = self.read()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"rh_bench_page_host ended with status {self.process.wait()}")
        return json.loads(line)

    def draw(self, rate, steps):
        self.process.stdin.write(f"draw {rate} {steps}\n")
        self.process.stdin.flush()
        answer = self.read()
        return answer["first"], answer["drawn"]

    def stop(self):
        self.process.stdin.close()
        return self.process.wait(timeout=60)


def one_run(driver, page_host, args):
    driver.execute_script("window.__latency.start()")
    steps = round(args.seconds * args.rate)
    first, drawn = page_host.draw(args.rate, steps)
    time.sleep(1)
    driver.execute_script("window.__latency.stop()")
    record = driver.execute_script(
        "const r = window.__latency; const out = {arrived: r.arrived, submitted: r.submitted, decoded: r.decoded,"
        " drawn: r.drawn, painted: r.painted, queue: r.queue, config: r.config, unreadable: r.unreadable,"
        " ways: {...r.ways}};"
        " r.painted = []; r.queue = []; return out;")
    stages = {name: [] for name in ("host+relay+delivery", "to decoder", "decode", "draw", "to paint",
                                    "drawn to painted")}
    for step, painted, seq in record["painted"]:
        if not first <= step < first + steps or seq is None:
            continue
        key = str(seq)
        drawn_at = drawn[step - first]
        times = [drawn_at] + [record[name].get(key) for name in ("arrived", "submitted", "decoded", "drawn")]
        times.append(painted)
        stages["drawn to painted"].append(painted - drawn_at)
        if any(t is None for t in times):
            continue
        for name, (start, end) in zip(list(stages)[:5], zip(times, times[1:])):
            stages[name].append(end - start)
    return stages, record


def measure(args, relay, page_host, browser):
    """Signs in and runs the steps; prints the stages."""
    wait_for(lambda: relay.metrics().get("remote_relay_hosts") == 1, 120,
             lambda: "the host to register\n" + relay.log(), step=0.2)
    with browser as driver:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
        sign_in(driver, relay, page_host.info["deviceId"], PASSWORD, "hd")
        wait_for(lambda: frames(driver) >= 1, 30, lambda: "the first picture\n" + console(driver))
        time.sleep(1)
        totals = {}
        for number in range(args.runs):
            stages, record = one_run(driver, page_host, args)
            for name, values in stages.items():
                totals.setdefault(name, []).extend(values)
            print(f"run {number + 1}: {len(record['painted'])} steps painted, "
                  f"{len(stages['decode'])} with every stage, unreadable animation frames "
                  f"{record['unreadable']}, decode queue at submission max {max(record['queue'] or [0])}, "
                  f"frames drawn so far {record['ways']}",
                  file=sys.stderr)
        canvas = driver.execute_script("const c = document.getElementById('screen');"
                                       "const r = c.getBoundingClientRect();"
                                       "return [c.width, c.height, Math.round(r.width), Math.round(r.height)]")
        where = f"link {args.link}" if args.link else "loopback"
        print(f"\nScreen {page_host.info['width']}x{page_host.info['height']}, hd, {where}, {args.rate:.0f} steps/s, "
              f"{args.runs} runs of {args.seconds:.0f} s; canvas {canvas[0]}x{canvas[1]} shown at "
              f"{canvas[2]}x{canvas[3]}; decoder {json.dumps(record['config'])}\n")
        painted = len(totals["drawn to painted"]) / (args.runs * args.seconds)
        print(f"steps painted a second: {painted:.1f} of {args.rate:.0f} drawn\n")
        print(f"{'stage (ms, per painted step)':32s} {'p50':>7s}  {'p99':>7s}  {'n':>5s}")
        for name, values in totals.items():
            print(f"{name:32s} {percentiles(values)}  {len(values):5d}")


def on_loopback(args, build):
    relay = Relay(os.path.join(build, "server", "remote-relay"), os.path.abspath(args.web))
    page_host = None
    try:
        page_host = PageHost(os.path.join(build, "bench", "rh_bench_page_host"), os.path.join(build, "remote-host"),
                             f"ws://127.0.0.1:{relay.port}/browser/v2/socket")
        measure(args, relay, page_host, Browser())
    finally:
        if page_host:
            page_host.stop()
        relay.stop()


# Over a shaped link (--link): the host in a namespace of its own whose upload goes through tbf
# and the stream benchmark's delay stage (rh_bench_link --delay-stage) to the relay's namespace,
# where the relay serves the page over TLS and this program, chromedriver and the browser run.
LINK_PREFIX = "rhpage"  # namespaces LINK_PREFIX<pid>-host, -link, -relay
LINK_ROLES = ("host", "link", "relay")


def link_namespaces(pid):
    return {role: f"{LINK_PREFIX}{pid}-{role}" for role in LINK_ROLES}


def remove_namespaces(names):
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    present = {line.split()[0] for line in listing.splitlines() if line.strip()}
    for name in names:
        if name in present:
            subprocess.run(["ip", "netns", "delete", name])


def over_link(args, build):
    """Builds the namespaces and the link, runs this program again in the relay's namespace, and
    deletes the namespaces whatever happened."""
    from two_machines_test import RELAY_ADDRESS, SUBNET, inside, machine_etc, run
    kbps, rtt = (int(part) for part in args.link.split("/"))
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    stale = [line.split()[0] for line in listing.splitlines() if line.startswith(LINK_PREFIX)]
    remove_namespaces([n for n in stale if not os.path.exists(f"/proc/{n[len(LINK_PREFIX):].split('-')[0]}")])
    names = link_namespaces(os.getpid())
    stage = None
    try:
        for name in names.values():
            run("ip", "netns", "add", name)
            run("ip", "-n", name, "link", "set", "dev", "lo", "up")
        link = names["link"]
        for side, peer in (("tohost", "host"), ("torelay", "relay")):
            run("ip", "-n", link, "link", "add", side, "type", "veth", "peer", "name", "eth0", "netns", names[peer])
            run("ip", "-n", link, "link", "set", "dev", side, "up")
        for role, address in (("host", f"{SUBNET}.2"), ("relay", RELAY_ADDRESS)):
            run("ip", "-n", names[role], "addr", "add", f"{address}/24", "dev", "eth0")
            run("ip", "-n", names[role], "link", "set", "dev", "eth0", "up")
        burst = max(3028, round(kbps * 1000 / 8 * 0.004))
        run("tc", "-n", names["host"], "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", f"{kbps}kbit",
            "burst", str(burst), "latency", "250ms")
        stage = subprocess.Popen(["ip", "netns", "exec", link, os.path.join(build, "bench", "rh_bench_link"),
                                  "--delay-stage", "tohost", "torelay", str(rtt / 2), "3"],
                                 stdout=subprocess.PIPE, text=True)
        if stage.stdout.readline().strip() != "ready":
            raise RuntimeError("the delay stage did not start")
        # The relay's name in that namespace's /etc/hosts, for this program's look at its counters.
        with tempfile.TemporaryDirectory(prefix="rh-page-latency-") as work:
            command = inside(names["relay"], machine_etc(os.path.join(work, "relay-etc"))) + [
                sys.executable, os.path.abspath(__file__), *sys.argv[1:], f"--inside={LINK_PREFIX}{os.getpid()}"]
            return subprocess.run(command).returncode
    finally:
        if stage:
            stage.terminate()
            stage.wait()
        remove_namespaces(names.values())


def inside_relay_namespace(args, build):
    from two_machines_test import NAME, RELAY_ADDRESS, SUBNET, Certificates, inside, machine_etc, relay_conf, unverified
    names = {role: f"{args.inside}-{role}" for role in LINK_ROLES}
    with tempfile.TemporaryDirectory(prefix="rh-page-latency-") as work:
        certificates = Certificates(work)
        cert, key = certificates.leaf("relay", NAME)
        relay = Relay(os.path.join(build, "server", "remote-relay"), os.path.abspath(args.web),
                      listen=f"{RELAY_ADDRESS}:443", options=("--cert", cert, "--key", key, "--metrics-from",
                                                              f"{SUBNET}.0/24"),
                      name=NAME, context=unverified())
        page_host = None
        try:
            etc = machine_etc(os.path.join(work, "host-etc"), relay_conf(), certificates.path("ca.pem"))
            page_host = PageHost(os.path.join(build, "bench", "rh_bench_page_host"),
                                 os.path.join(build, "remote-host"), "-", prefix=inside(names["host"], etc))
            browser = Browser([f"--ignore-certificate-errors-spki-list={certificates.spki_hash(cert)}",
                               f"--host-resolver-rules=MAP {NAME} {RELAY_ADDRESS}"])
            measure(args, relay, page_host, browser)
        finally:
            if page_host:
                page_host.stop()
            relay.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--web", default=os.path.join(HERE, "..", "web"))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rate", type=float, default=15)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--link", help="KBIT/MS: the host's upload rate and the round trip (needs root)")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.inside:
        inside_relay_namespace(args, build)
    elif args.link:
        sys.exit(over_link(args, build))
    else:
        on_loopback(args, build)


if __name__ == "__main__":
    main()
