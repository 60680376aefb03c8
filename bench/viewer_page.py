#!/usr/bin/python3
"""Frames a second and screen-change-to-paint latency of the viewer page in Chromium, beside the
same display's stream decoded by the phone simulator, on one machine in one run.

One private Xvfb shows, in turn:
  - fps rounds: a textured picture panning 8 pixels 60 times a second (lumenvale-screen-painter);
  - latency rounds: the whole screen flipping between dark and light every 500 ms
    (lumenvale-screen-painter --flip), each flip's wall-clock time written by the painter.
Contenders, round after round (phone, page, phone, page ...):
  - phone: the helper (`lumenvale-host helper --port`) streaming to lumenvale-phone-sim, which
    decodes every frame (--watch for fps, --paint-times for latency);
  - page: PC-B's desktop sharing (`lumenvale-desktop-peer run`) on the same display streaming to
    PC-A's viewer window, a headless Chromium that our code starts, attached through
    chromium-driver; the page's own canvas drawing is timed from inside the page.
A picture counts as painted when it is drawn (page) or decoded (phone); latency is from a flip
to the first picture that shows it. Each line: contender round fps latency_p50_ms; then the
medians and the page's ratios to the phone.

    bench/viewer_page.py --host build/bench/host/lumenvale-host \
        --peer build/bench/tools/lumenvale-desktop-peer \
        --phone build/bench/tools/lumenvale-phone-sim \
        --painter build/bench/tools/lumenvale-screen-painter [--rounds 3] [--seconds 8]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../tools/python"))
from children import Child, Display, attach_chromium, wait_until  # noqa: E402


class Program(Child):
    def __init__(self, argv, env, log, stdin=False):
        super().__init__(argv, os.path.basename(log), log, {**os.environ, **env}, stdin)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def latencies(flips, paints):
    """Per flip, the time to the first paint after it whose brightness matches."""
    out = []
    for i, (at, light) in enumerate(flips):
        until = flips[i + 1][0] if i + 1 < len(flips) else float("inf")
        for when, luma in paints:
            if at <= when < until and (luma > 128) == bool(light):
                out.append((when - at) / 1000)
                break
    return out


# Timing of the page's drawing, put into the running page: every drawImage on the canvas is
# noted with its wall-clock time (µs) and, when asked, the brightness at the picture's centre.
INSTRUMENT = """
if (!window.__paints) {
  window.__paints = []; window.__sample = false;
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    draw.apply(this, args);
    const when = Math.round((performance.timeOrigin + performance.now()) * 1000);
    let luma = -1;
    if (window.__sample) {
      const c = this.canvas, p = this.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      luma = (p[0] + p[1] + p[2]) / 3;
    }
    window.__paints.push([when, luma]);
  };
}
"""


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--peer", "--phone", "--painter"):
        parser.add_argument(name, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=8)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lv-viewer-bench-")
    programs = []
    driver = None
    try:
        xvfb = Display("Xvfb")
        programs.append(xvfb)
        x_env = {"DISPLAY": xvfb.name}

        # The phone's side: the helper installed in a sandbox, and the phone paired once.
        phone_root = os.path.join(work, "phone-root")
        installed = os.path.join(phone_root, "Program Files", "Lumenvale Host", "lumenvale-host")
        os.makedirs(os.path.dirname(installed))
        shutil.copy(args.host, installed)
        phone_key = os.path.join(phone_root, "phone.key")
        paired = False  # the phone writes its code at every connection, paired or not

        def phone_round(action, seconds, tag):
            nonlocal paired
            port = free_port()
            helper = Program([installed, "helper", "--port", str(port)],
                             {**x_env, "LV_ROOT": phone_root, "COMPUTERNAME": "bench",
                              "LUMENVALE_ENCODER": "software h264"},
                             os.path.join(work, f"helper-{tag}.log"), stdin=True)
            programs.append(helper)
            wait_until("the helper's port", lambda: f"listening on port {port}" in
                       open(os.path.join(work, f"helper-{tag}.log")).read())
            phone = Program([args.phone, "--port", str(port), "--name", "Bench phone", "--key",
                             phone_key, action, str(seconds)], x_env,
                            os.path.join(work, f"phone-{tag}.log"))
            programs.append(phone)
            lines = []
            for line in phone.lines.rest("the phone's end"):
                lines.append(line)
                if line.startswith("code ") and not paired:
                    wait_until("the phone paired", lambda: subprocess.run(
                        [installed, "pair", line[5:]], env={**os.environ, "LV_ROOT": phone_root},
                        capture_output=True).returncode == 0)
                    paired = True
            phone.stop()
            helper.tell("stop")
            helper.stop()
            return lines

        # The page's side: PC-B's desktop sharing on the display, PC-A's viewer window.
        peer_port = free_port()
        for pc in "ab":  # the runtime folder, which the host's service makes at its start
            os.makedirs(os.path.join(work, f"root-{pc}", "run"))
        pc_b = Program([args.peer, "run", "PC-B", str(peer_port)],
                       {**x_env, "LV_ROOT": os.path.join(work, "root-b")},
                       os.path.join(work, "pc-b.log"), stdin=True)
        programs.append(pc_b)
        pc_b.expect("^ready$")
        profile = os.path.join(work, "chromium")
        browser = os.path.join(work, "browser")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nexec chromium --headless=new --no-sandbox --no-first-run "
                    f"--user-data-dir='{profile}' --remote-debugging-port=0 \"$@\"\n")
        os.chmod(browser, 0o755)
        pc_a = Program([args.peer, "run", "PC-A", str(free_port())],
                       {**x_env, "LV_ROOT": os.path.join(work, "root-a"),
                        "LV_VIEWER_BROWSER": browser}, os.path.join(work, "pc-a.log"),
                       stdin=True)
        programs.append(pc_a)
        pc_a.expect("^ready$")
        pc_a.tell("view")
        driver = attach_chromium(profile)
        status = lambda: driver.find_element(By.ID, "status").text
        driver.execute_script(INSTRUMENT)

        def page_view():
            driver.find_element(By.ID, "address").clear()
            driver.find_element(By.ID, "address").send_keys(f"127.0.0.1:{peer_port}")
            driver.find_element(By.ID, "view").click()
            shown = wait_until("the code or approval", lambda: (
                status().startswith("Compare") or status().startswith("Waiting")) and status())
            if shown.startswith("Compare"):
                driver.find_element(By.ID, "confirm").click()
            session = pc_b.expect(r"^session (\d+) mode=waiting requested=1").group(1)
            pc_b.tell(f"allow {session} view")
            wait_until("viewing", lambda: status() == "Viewing")

        def page_round(sample, seconds):
            page_view()
            wait_until("a first picture", lambda: driver.execute_script(
                "return window.__paints.length"))
            driver.execute_script(f"window.__paints = []; window.__sample = {str(sample).lower()};")
            time.sleep(seconds)
            paints = driver.execute_script("return window.__paints")
            driver.find_element(By.ID, "disconnect").click()
            wait_until("disconnected", lambda: status() == "Disconnected.")
            return paints

        def fps_of(times):
            return (len(times) - 1) / ((times[-1] - times[0]) / 1e6) if len(times) > 1 else 0

        results = []
        # fps rounds on a panning picture.
        painter = Program([args.painter, "--rate", "60"], x_env, os.path.join(work, "pan.log"))
        programs.append(painter)
        for r in range(1, args.rounds + 1):
            lines = phone_round("--watch", args.seconds, f"fps-{r}")
            watched = [l for l in lines if l.startswith("watched ")]
            fps = float(re.search(r": (\S+) fps", watched[-1]).group(1)) if watched else 0
            results.append(("phone", "fps", r, fps))
            print(f"phone round {r}: {fps:.2f} fps", flush=True)
            paints = page_round(False, args.seconds)
            fps = fps_of([p[0] for p in paints])
            results.append(("page", "fps", r, fps))
            print(f"page round {r}: {fps:.2f} fps", flush=True)
        painter.stop()

        # latency rounds on a flipping screen.
        flipper = Program([args.painter, "--flip", "500"], x_env, os.path.join(work, "flip.log"))
        programs.append(flipper)
        flips = []

        def flips_between(start, end):
            for line in flipper.lines.ready():
                if line.startswith("flip "):
                    _, at, light = line.split()
                    flips.append((int(at), int(light)))
            return [f for f in flips if start <= f[0] <= end]

        def latency_round(who, r, paints):
            """Notes the median time from a flip to its paint among `paints` (time, luma); flips
            in the last 600 ms before the last paint are left out, their paint may not have come."""
            window = flips_between(paints[0][0], paints[-1][0] - 600_000) if paints else []
            values = latencies(window, paints)
            p50 = statistics.median(values) if values else float("nan")
            results.append((who, "latency", r, p50))
            print(f"{who} round {r}: latency p50 {p50:.1f} ms over {len(values)} flips",
                  flush=True)

        for r in range(1, args.rounds + 1):
            lines = phone_round("--paint-times", args.seconds, f"latency-{r}")
            latency_round("phone", r, [(int(l.split()[1]), int(l.split()[2])) for l in lines
                                       if l.startswith("paint ")])
            latency_round("page", r, [tuple(p) for p in page_round(True, args.seconds)])
        flipper.stop()

        def median(who, what):
            return statistics.median([v for c, k, _, v in results if c == who and k == what])

        for what in ("fps", "latency"):
            phone, page = median("phone", what), median("page", what)
            print(f"median {what}: phone {phone:.2f}, page {page:.2f}, page/phone "
                  f"{page / phone:.2f}")
    finally:
        if driver is not None:
            driver.quit()
        for program in reversed(programs):
            program.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
