#!/usr/bin/python3
"""PC-A views and controls PC-B's desktop through the viewer page in Chromium.

Run by desktop_viewer.sh inside PC-A's namespace, with the two computers of two_pcs.sh set up
(each with its own system bus and avahi-daemon). Each computer gets a private Xvfb display and
runs its desktop sharing as `lumenvale-desktop-peer run`, whose standard input and output play
the person's windows. PC-A opens a viewer window: our code starts the browser program (a
headless Chromium with a DevTools port), and the test attaches chromium-driver to that very
window. PC-B also runs the helper with a paired phone (the phone simulator), whose typing must
not reach PC-B's desktop while PC-B's person has a request to answer. Every wait is for an event (a line, a page state); the bound on each is only there so a
hang ends the test.

Environment: LV_DIR, LV_NS_A, LV_NS_B, LV_BUS_A, LV_BUS_B (from two_pcs.sh), LV_PEER,
LV_PAINTER, LV_RECORDER, LV_HOST, LV_PHONE (the programs), LV_PIDS (a file every started process is noted in, so
that the shell's cleanup ends them even if this script is killed); LV_KEEP_PICTURES, when set,
a folder to keep the compared pictures in.
"""
import base64
import os
import re
import shutil
import subprocess
import sys

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "../../../tools/python"))
from children import Child, Display, Failure, attach_chromium, wait_until  # noqa: E402

DIR = os.environ["LV_DIR"]
NS = {"a": os.environ["LV_NS_A"], "b": os.environ["LV_NS_B"]}
BUS = {"a": os.environ["LV_BUS_A"], "b": os.environ["LV_BUS_B"]}
PEER = os.environ["LV_PEER"]
PAINTER = os.environ["LV_PAINTER"]
RECORDER = os.environ["LV_RECORDER"]
HOST = os.environ["LV_HOST"]
PHONE = os.environ["LV_PHONE"]
PIDS = os.environ["LV_PIDS"]

started = []
# The page's state for a failure's report, once the page is attached.
page_state = None


def note_pid(pid):
    with open(PIDS, "a") as f:
        f.write(f"{pid}\n")


def command_in(pc, argv, env=None):
    full = {"DBUS_SYSTEM_BUS_ADDRESS": BUS[pc]}
    full.update(env or {})
    return ["ip", "netns", "exec", NS[pc], "env"] + [f"{k}={v}" for k, v in full.items()] + argv


class Program(Child):
    """A process of one computer whose output lines are read as they come."""

    def __init__(self, pc, name, argv, env=None, stdin=False):
        super().__init__(command_in(pc, argv, env), name, os.path.join(DIR, f"{name}.log"),
                         stdin=stdin)
        note_pid(self.proc.pid)
        started.append(self)


def start_display(pc):
    """A private Xvfb in the computer's namespace on a free display number."""
    display = Display(f"Xvfb of PC-{pc.upper()}", open(os.path.join(DIR, f"xvfb-{pc}.log"), "w"),
                      wrap=lambda argv: command_in(pc, argv),
                      on_start=lambda proc: note_pid(proc.pid))
    started.append(display)
    return display.name


def expect_text(recorder, text):
    """The recorder's next text lines make up `text` (typing may come a character at a time)."""
    typed = ""
    while typed != text:
        typed += recorder.expect(r"^text (.*)$", f"the text {text!r}").group(1)
        if not text.startswith(typed):
            raise Failure(f"typed {typed!r}, not {text!r}")


def grab_display(pc, display, path):
    subprocess.run(command_in(pc, ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab",
                                   "-i", display, "-frames:v", "1", path],
                              {"DISPLAY": display}), check=True)


def psnr(picture, reference):
    """PSNR in dB of `picture` against `reference` (scaled to the picture's size)."""
    out = subprocess.run(["ffmpeg", "-loglevel", "info", "-i", picture, "-i", reference,
                          "-lavfi", "[1][0]scale2ref[ref][pic];[pic][ref]psnr", "-f", "null",
                          "-"], capture_output=True, text=True)
    match = re.search(r"average:(\S+)", out.stderr)
    if not match:
        raise Failure("ffmpeg gave no PSNR: " + out.stderr[-500:])
    return float("inf") if match.group(1) == "inf" else float(match.group(1))


def main():
    display_a = start_display("a")
    display_b = start_display("b")

    # PC-B's screen holds a fixed, textured picture.
    painter = Program("b", "painter", [PAINTER, "--still"], {"DISPLAY": display_b})
    painter.expect("^painted$")

    # An X window on PC-B's display that records the input it receives.
    recorder = Program("b", "recorder", [RECORDER], {"DISPLAY": display_b})
    recorder.expect("^ready$")

    root = {pc: os.path.join(DIR, f"root-{pc}") for pc in "ab"}
    for folder in root.values():
        # The runtime folder, which the host's service makes at its start, and the place of the
        # named events (the input reservation), which it prepares before it starts the tray.
        os.makedirs(os.path.join(folder, "run", "events"), mode=0o700, exist_ok=True)

    # PC-B's helper with a paired phone, sharing the input reservation with PC-B's desktop
    # sharing through the same runtime folder.
    installed = os.path.join(root["b"], "Program Files", "Lumenvale Host", "lumenvale-host")
    os.makedirs(os.path.dirname(installed))
    shutil.copy(HOST, installed)
    helper = Program("b", "helper-b", [installed, "helper", "--port", "47020"],
                     {"DISPLAY": display_b, "LV_ROOT": root["b"], "COMPUTERNAME": "PC-B"},
                     stdin=True)
    wait_until("the helper's port", lambda: "listening on port 47020" in
               open(os.path.join(DIR, "helper-b.log")).read())
    phone = Program("b", "phone-b", [PHONE, "--port", "47020", "--name", "Phone of B", "--key",
                                     os.path.join(DIR, "phone.key"), "--wait-input", "--type",
                                     "blocked", "--ping", "1", "--wait-input", "--type",
                                     "works"], stdin=True)
    code = phone.expect(r"^code (\d{6})$").group(1)
    wait_until("the phone paired", lambda: subprocess.run(
        command_in("b", [installed, "pair", code], {"LV_ROOT": root["b"]}),
        capture_output=True).returncode == 0)
    phone.expect("^welcome ")
    pc_b = Program("b", "pc-b", [PEER, "run", "PC-B"],
                   {"DISPLAY": display_b, "LV_ROOT": root["b"]}, stdin=True)
    pc_b.expect("^ready$")
    # PC-A sees PC-B's advertisement before the viewer window asks for the computers.
    wait_until("PC-B's advertisement at PC-A", lambda: "PC-B" in subprocess.run(
        command_in("a", ["avahi-browse", "-t", "-r", "-p", "_lv-desktop._tcp"]),
        capture_output=True, text=True).stdout)

    # The browser program our code starts: Chromium, headless, with a DevTools port of its own.
    profile = os.path.join(DIR, "chromium-a")
    browser = os.path.join(DIR, "browser")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\n"
                f"echo $$ >> '{PIDS}'\n"
                f"exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
                f"--user-data-dir='{profile}' --remote-debugging-port=0 \"$@\"\n")
    os.chmod(browser, 0o755)
    pc_a = Program("a", "pc-a", [PEER, "run", "PC-A"],
                   {"DISPLAY": display_a, "LV_ROOT": root["a"], "LV_VIEWER_BROWSER": browser},
                   stdin=True)
    pc_a.expect("^ready$")
    pc_a.tell("view")
    driver = attach_chromium(profile)
    started.append(driver)
    page = lambda: driver.execute_script(
        "return {status: document.getElementById('status').textContent,"
        " path: location.pathname + location.hash,"
        " devices: [...document.querySelectorAll('#devices option')].map(o => o.value),"
        " control: !document.getElementById('control').hidden,"
        " confirm: !document.getElementById('confirm').hidden,"
        " width: document.getElementById('picture').width,"
        " height: document.getElementById('picture').height}")
    global page_state
    page_state = page
    wait_until("the page's computer list", lambda: page()["devices"])
    state = page()
    # The token is gone from the address bar; PC-B was found with DNS-SD, PC-A left itself out.
    if state["path"] != "/":
        raise Failure(f"the address bar still shows {state['path']}")
    if state["devices"] != ["PC-B.local"]:
        raise Failure(f"the page lists {state['devices']}")

    driver.find_element(By.ID, "address").send_keys("PC-B.local")
    driver.find_element(By.ID, "view").click()
    compare = wait_until("the code to compare", lambda: re.fullmatch(
        r"Compare this code on PC-B: (\d{6})", page()["status"]))
    session = pc_b.expect(r"^session (\d+) mode=waiting requested=0 comparing=1 .*name=PC-A$")
    session_id = session.group(1)
    # While PC-B's person has a request to answer, PC-B's phone types into nothing.
    phone.tell("")
    phone.expect("^typed$")
    # The helper answers the ping after it has handled the typing before it.
    phone.expect("^pong 1$")
    driver.find_element(By.ID, "confirm").click()
    # The page's first request asks to view; PC-B's person allows it.
    pc_b.expect(rf"^session {session_id} mode=waiting requested=1 comparing=0")
    pc_b.tell(f"allow {session_id} view")
    wait_until("viewing", lambda: page()["status"] == "Viewing" and page()["control"])
    # Answered: the phone's typing reaches PC-B's desktop again, and what it typed while the
    # request was open never arrives (its text would come first).
    phone.tell("")
    expect_text(recorder, "works")
    if any("blocked" in line for line in recorder.seen):
        raise Failure(f"the phone's input arrived while the request was open: {recorder.seen}")
    # Then PC-A asks for control, and PC-B allows that.
    driver.find_element(By.ID, "control").click()
    pc_b.expect(rf"^session {session_id} mode=view requested=1")
    pc_b.tell(f"allow {session_id} control")
    wait_until("controlling", lambda: page()["status"] == "Controlling" and not page()["control"])
    print(f"code {compare.group(1)} compared, control granted")

    # PC-B's screen, as the page drew it, against PC-B's own display.
    size = wait_until("a picture on the canvas", lambda: page()["width"] and
                      (page()["width"], page()["height"]))
    drawn = os.path.join(DIR, "canvas.png")
    wait_until("a drawn canvas", lambda: driver.execute_script(
        "const c = document.getElementById('picture');"
        "const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "for (let i = 0; i < p.length; i += 4097) if (p[i] || p[i + 1] || p[i + 2]) return true;"
        "return false;"))
    data = driver.execute_script("return document.getElementById('picture').toDataURL('image/png')")
    with open(drawn, "wb") as f:
        f.write(base64.b64decode(data.split(",", 1)[1]))
    grabbed = os.path.join(DIR, "display-b.png")
    grab_display("b", display_b, grabbed)
    # The display holds the textured picture (a flat screen would compare well with anything).
    if os.path.getsize(grabbed) < 20_000:
        raise Failure("PC-B's display does not show the painted picture")
    quality = psnr(drawn, grabbed)
    if os.environ.get("LV_KEEP_PICTURES"):
        for path in (drawn, grabbed):
            shutil.copy(path, os.environ["LV_KEEP_PICTURES"])
    print(f"canvas {size[0]}x{size[1]} against PC-B's display: PSNR {quality:.1f} dB")
    if quality < 30:
        raise Failure(f"PSNR {quality:.1f} dB is below 30 dB")

    # A click and keys from the page arrive in the recorder's window on PC-B's display.
    picture = driver.find_element(By.ID, "picture")
    box = driver.execute_script(
        "const r = document.getElementById('picture').getBoundingClientRect();"
        "return [r.width, r.height];")
    # A quarter across and half down the fitted picture (the canvas keeps the aspect ratio and
    # centres the picture in its box).
    scale = min(box[0] / size[0], box[1] / size[1])
    fx, fy = 0.25, 0.5
    offset_x = (box[0] - size[0] * scale) / 2 + fx * size[0] * scale - box[0] / 2
    offset_y = (box[1] - size[1] * scale) / 2 + fy * size[1] * scale - box[1] / 2
    ActionChains(driver).move_to_element_with_offset(picture, int(offset_x), int(offset_y)) \
        .click().perform()
    press = recorder.expect(r"^button press 1 (\d+) (\d+)$")
    x, y = int(press.group(1)), int(press.group(2))
    if abs(x - fx * 1280) > 4 or abs(y - fy * 720) > 4:
        raise Failure(f"the click arrived at {x},{y}")
    recorder.expect(r"^button release 1 ")
    ActionChains(driver).send_keys("hello").perform()
    expect_text(recorder, "hello")
    ActionChains(driver).send_keys("\ue007").perform()  # Enter, a key that types no text here
    recorder.expect(r"^key press Return ")
    print(f"click at {x},{y}, typed text and Enter arrived on PC-B")

    # Take Back Control on PC-B: PC-A is a viewer again, and its input no longer arrives.
    pc_b.tell(f"take-back {session_id}")
    wait_until("viewing again", lambda: page()["status"] == "Viewing" and page()["control"])
    mark = len(recorder.seen)
    ActionChains(driver).move_to_element_with_offset(picture, int(offset_x) + 40,
                                                     int(offset_y)).click().perform()
    ActionChains(driver).send_keys("refused").perform()
    # PC-B's own input comes after it: PC-A's click and text must not come before it.
    subprocess.run(command_in("b", ["xdotool", "mousemove", "600", "300", "click", "3"],
                              {"DISPLAY": display_b}), check=True)
    recorder.expect(r"^button release 3 ")
    stray = [line for line in recorder.seen[mark:]
             if line.startswith("button press 1") or "refused" in line]
    if stray:
        raise Failure(f"PC-A's input arrived after control was taken back: {stray}")
    print("after Take Back Control PC-A views and its input is refused")


if __name__ == "__main__":
    status = 0
    try:
        main()
        print("desktop viewer: ok")
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        if page_state is not None:
            try:
                print(f"the page: {page_state()}", file=sys.stderr)
            except Exception as error:
                print(f"the page cannot be read: {error}", file=sys.stderr)
        status = 1
    finally:
        for item in reversed(started):
            try:
                if isinstance(item, webdriver.Chrome):
                    item.quit()
                else:
                    item.stop()
            except Exception as error:  # cleanup goes on whatever one step does
                print(f"cleanup: {error}", file=sys.stderr)
    sys.exit(status)
