#!/usr/bin/python3
"""The viewer page in a real browser (headless Chromium through chromium-driver), served by a
viewer window's real page server whose session the test plays (lumenvale-page-double): what the
page sends for the person's actions, what it shows for each message, how it decodes and draws
H.264 video, and that texts from the network stay text.

    viewer_page.py <lumenvale-page-double> <work folder>

Every wait is for an event (a line from the server, a state of the page); the bound on each is
only there so that a hang ends the test.
"""
import base64
import json
import os
import re
import struct
import subprocess
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "../../../tools/python"))
import children  # noqa: E402
from children import Failure, Lines  # noqa: E402

DOUBLE, WORK = sys.argv[1], sys.argv[2]
HANG = 30


class PageServer:
    def __init__(self):
        self.proc = subprocess.Popen([DOUBLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = Lines(self.proc.stdout, "the page server", hang=HANG)

    @property
    def seen(self):
        return self.lines.seen

    def expect(self, pattern, what=None):
        return self.lines.expect(pattern, what, whole=True)

    def command(self, what=None):
        """The page's next text message other than a release of held input or a key-frame
        request, as JSON."""
        while True:
            line = self.lines.next(what or "a command")
            if not line.startswith("text "):
                continue
            message = json.loads(line[5:])
            wire = message.get("wire", {})
            if "desktopReleaseInput" in wire or "requestKeyframe" in wire:
                continue
            return message

    def drain(self):
        self.lines.ready()

    def send(self, message):
        self.proc.stdin.write("text " + json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def send_binary(self, data):
        self.proc.stdin.write("binary " + data.hex() + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.write("close\n")
        self.proc.stdin.flush()


def expect_equal(what, got, wanted):
    if got != wanted:
        raise Failure(f"{what}: {got!r}, not {wanted!r}")


def wait_until(what, check):
    return children.wait_until(what, check, HANG, every=0.02)


def h264_key_frame(width, height):
    """One key frame of a test picture as the host sends it, and the picture as a PNG file."""
    reference = os.path.join(WORK, "reference.png")
    stream = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
         f"testsrc=size={width}x{height}:rate=1", "-frames:v", "1",
         "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264",
         "-profile:v", "high", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-qp", "10",
         "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
         "-color_range", "tv", "-f", "h264", "-"],
        check=True, capture_output=True).stdout
    # The same stream decoded by ffmpeg, with the colours it names.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "h264", "-i", "-",
                    "-vf", "scale=in_color_matrix=bt709:in_range=tv", "-frames:v", "1",
                    reference], input=stream, check=True)
    units = [u.strip(b"\0") for u in re.split(b"\0\0\1", stream) if u.strip(b"\0")]
    sets = [u for u in units if u[0] & 0x1F in (7, 8)]
    rest = [u for u in units if u[0] & 0x1F not in (7, 8, 9)]
    packet = bytes([0x03]) + struct.pack(">QHH", 1000, width, height) + bytes([len(sets)])
    for unit in sets:
        packet += struct.pack(">H", len(unit)) + unit
    for unit in rest:
        packet += struct.pack(">I", len(unit)) + unit
    return packet, reference


def psnr(picture, reference):
    out = subprocess.run(["ffmpeg", "-i", picture, "-i", reference, "-lavfi", "psnr", "-f",
                          "null", "-"], capture_output=True, text=True)
    match = re.search(r"average:(\S+)", out.stderr)
    if not match:
        raise Failure("ffmpeg gave no PSNR: " + out.stderr[-300:])
    return float("inf") if match.group(1) == "inf" else float(match.group(1))


def main(driver, server):
    url = server.expect(r"url (http://127\.0\.0\.1:\d+/#[0-9a-f]{64})").group(1)
    driver.get(url)
    element = lambda id: driver.find_element(By.ID, id)
    shown = lambda id: driver.execute_script(f"return !document.getElementById('{id}').hidden")
    status = lambda: element("status").text

    # The token leaves the address bar at once.
    wait_until("the address bar without the token",
               lambda: driver.execute_script("return location.href").endswith("/"))
    expect_equal("address bar", driver.execute_script("return location.href"),
                 url.split("#")[0])
    expect_equal("first status", status(), "Select a computer.")
    expect_equal("title", driver.title, "Lumenvale · Remote Desktop")

    # Names from the network are put in as text.
    hostile = "<img src=x id=injected onerror=\"document.title='pwned'\">"
    server.send({"devices": ["PC-B.local", hostile],
                 "localDisplays": [{"id": 7, "name": hostile}, {"id": 9, "name": "Display 2"}]})
    wait_until("the computer list", lambda: driver.execute_script(
        "return document.querySelectorAll('#devices option').length") == 2)
    expect_equal("listed names", driver.execute_script(
        "return [...document.querySelectorAll('#devices option')].map(o => o.value)"),
        ["PC-B.local", hostile])
    expect_equal("local displays", driver.execute_script(
        "return [...document.querySelectorAll('#localDisplays option')]"
        ".map(o => [o.textContent, o.value])"), [[hostile, "7"], ["Display 2", "9"]])

    # View Screen sends the trimmed address.
    element("address").send_keys("  PC-B.local  ")
    element("view").click()
    expect_equal("connect", server.command(), {"connect": "PC-B.local"})
    expect_equal("connecting", status(), "Connecting…")
    expect_equal("address field while busy", element("address").get_attribute("disabled"), "true")
    server.send({"peer": hostile, "code": "123456", "pinned": False})
    wait_until("the code", lambda: status() == f"Compare this code on {hostile}: 123456")
    if driver.execute_script("return document.getElementById('injected') !== null") or \
            driver.title == "pwned":
        raise Failure("a peer's name was put in as markup")
    if not (shown("confirm") and shown("disconnect")):
        raise Failure("Codes Match and Disconnect are not shown while comparing")
    element("confirm").click()
    expect_equal("confirm", server.command(), {"confirm": True})
    expect_equal("after confirming", status(), "Waiting for host approval…")

    # Control granted and the capture ready: the page asks for a key frame and draws it.
    server.send({"desktopState": {"mode": "control", "detail": ""}})
    wait_until("controlling", lambda: status() == "Controlling" and not shown("control"))
    server.drain()
    server.send({"captureStatus": {"_0": "ready"}})
    server.expect(r'text \{"wire":\{"requestKeyframe":\{\}\}\}', "a key-frame request")
    packet, reference = h264_key_frame(320, 240)
    # A delta frame before any key frame is not decoded; a packet of another codec is refused.
    server.send_binary(bytes([0x02]) + bytes(12) + struct.pack(">I", 1) + b"\x41")
    server.send_binary(packet)
    wait_until("a drawn picture", lambda: driver.execute_script(
        "return document.getElementById('picture').width") == 320)
    drawn = os.path.join(WORK, "drawn.png")
    wait_until("the picture on the canvas", lambda: driver.execute_script(
        "const c = document.getElementById('picture');"
        "const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "return p.some((v, i) => i % 4 !== 3 && v !== 0);"))
    data = driver.execute_script(
        "return document.getElementById('picture').toDataURL('image/png')")
    with open(drawn, "wb") as f:
        f.write(base64.b64decode(data.split(",", 1)[1]))
    quality = psnr(drawn, reference)
    if quality < 30:
        raise Failure(f"the drawn picture differs from the stream's: {quality:.1f} dB")

    # A click on the picture: focus to the keyboard area, then the position and the button.
    picture = element("picture")
    box = driver.execute_script(
        "const r = document.getElementById('picture').getBoundingClientRect();"
        "return [r.width, r.height];")
    scale = min(box[0] / 320, box[1] / 240)
    dx = (box[0] - 320 * scale) / 2 + 0.75 * 320 * scale - box[0] / 2
    dy = (box[1] - 240 * scale) / 2 + 0.25 * 240 * scale - box[1] / 2
    server.drain()
    ActionChains(driver).move_to_element_with_offset(picture, int(dx), int(dy)).click().perform()
    while True:
        move = server.command("the pointer's position")
        if "mouseDown" in move.get("wire", {}):
            raise Failure("mouseDown came before the pointer's position")
        if "pointerMove" in move["wire"]:
            break
    position = move["wire"]["pointerMove"]
    if abs(position["x"] - 0.75) > 0.02 or abs(position["y"] - 0.25) > 0.02:
        raise Failure(f"the click was sent at {position}")
    expect_equal("press", server.command(), {"wire": {"mouseDown": {"_0": 0}}})
    expect_equal("release", server.command(), {"wire": {"mouseUp": {"_0": 0}}})
    expect_equal("focus", driver.execute_script("return document.activeElement.id"), "keyboard")

    # Logical keys: letters are text; Control+C is Command+C to a computer that is not Windows,
    # and stays Control+C to a Windows one.
    ActionChains(driver).send_keys("a").perform()
    expect_equal("typed letter", server.command(), {"wire": {"typeText": {"_0": "a"}}})
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
    expect_equal("Control+C to a Mac", server.command(),
                 {"wire": {"keyDown": {"keyCode": 8, "modifiers": 8}}})
    expect_equal("its release", server.command(),
                 {"wire": {"keyUp": {"keyCode": 8, "modifiers": 8}}})
    server.send({"hostFeatures": {"_0": ["platform.windows"]}})
    element("shortcut").click()
    expect_equal("App Switcher to Windows", server.command(),
                 {"wire": {"keyDown": {"keyCode": 48, "modifiers": 4}}})
    expect_equal("its release", server.command(),
                 {"wire": {"keyUp": {"keyCode": 48, "modifiers": 4}}})
    ActionChains(driver).move_to_element_with_offset(picture, int(dx), int(dy)).click().perform()
    for wanted in ("pointerMove", "mouseDown", "mouseUp"):
        expect_equal("click again", list(server.command()["wire"]), [wanted])
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
    expect_equal("Control+C to Windows", server.command(),
                 {"wire": {"keyDown": {"keyCode": 8, "modifiers": 2}}})
    expect_equal("its release", server.command(),
                 {"wire": {"keyUp": {"keyCode": 8, "modifiers": 2}}})
    ActionChains(driver).send_keys(Keys.ARROW_UP).perform()
    expect_equal("arrow up", server.command(),
                 {"wire": {"keyDown": {"keyCode": 126, "modifiers": 0}}})
    expect_equal("arrow up's release", server.command(),
                 {"wire": {"keyUp": {"keyCode": 126, "modifiers": 0}}})

    # Physical keys: Shift alone is a key of its own.
    driver.execute_script("document.getElementById('physical').click();"
                          "document.getElementById('keyboard').focus();")
    ActionChains(driver).key_down(Keys.SHIFT).key_up(Keys.SHIFT).perform()
    expect_equal("Shift", server.command(), {"wire": {"keyDown": {"keyCode": 56, "modifiers": 1}}})
    expect_equal("Shift's release", server.command(),
                 {"wire": {"keyUp": {"keyCode": 56, "modifiers": 1}}})
    driver.execute_script("document.getElementById('physical').click();"
                          "document.getElementById('keyboard').focus();")

    # The wheel sends the negated deltas.
    ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(picture), 0, 120).perform()
    scroll = server.command("a scroll")["wire"]["scroll"]
    expect_equal("scroll", (scroll["dx"], scroll["dy"] < 0, scroll["momentum"]), (0, True, False))

    # Control withdrawn: held input is released and Request Control comes back.
    server.drain()
    server.send({"desktopState": {"mode": "view", "detail": ""}})
    server.expect(r'text \{"wire":\{"desktopReleaseInput":\{\}\}\}', "a release of input")
    wait_until("viewing", lambda: status() == "Viewing" and shown("control"))
    server.drain()
    ActionChains(driver).move_to_element_with_offset(picture, int(dx), int(dy)).click().perform()
    ActionChains(driver).send_keys("b").perform()
    element("control").click()
    expect_equal("a viewer's click and keys send nothing; Request Control", server.command(),
                 {"wire": {"desktopRequest": {"control": True, "h264": True}}})

    # Another codec is refused with a word to the person.
    server.send_binary(bytes([0x01]) + bytes(12) + b"\x00")
    wait_until("the codec refusal",
               lambda: status() == "This viewer requires H.264 video. Update the host.")

    # A problem after viewing is retried after a second, at the last address.
    server.send({"problem": "Connection interrupted.", "retry": True})
    wait_until("reconnecting", lambda: status() == "Reconnecting to PC-B.local…")
    expect_equal("the retry", server.command(), {"connect": "PC-B.local"})
    # Disconnect stops retrying: a problem then ends the display and nothing is retried.
    element("disconnect").click()
    expect_equal("disconnect", server.command(), {"disconnect": True})
    expect_equal("disconnected", status(), "Disconnected.")
    server.send({"problem": "The host identity changed.", "retry": True})
    wait_until("the problem", lambda: status() == "The host identity changed.")
    expect_equal("view enabled again", element("view").get_attribute("disabled"), None)
    expect_equal("Disconnect hidden after the end",
                 driver.execute_script("return document.getElementById('disconnect').hidden"), True)

    # Forget, and a share with the chosen local display.
    element("forget").click()
    expect_equal("forget", server.command(), {"forget": "PC-B.local"})
    driver.execute_script("document.getElementById('localDisplays').value = '9'")
    element("share").click()
    expect_equal("share", server.command(), {"connect": "PC-B.local", "share": 9})
    expect_equal("offering", status(), "Offering your screen…")
    server.send({"desktopState": {"mode": "accepted", "detail": "Opening the offered display."}})
    wait_until("accepted", lambda: status() == "Opening the offered display.")

    # The socket's end is final.
    server.close()
    wait_until("the closed socket", lambda: status() ==
               "Lumenvale disconnected. Open Remote Desktop from the tray to reconnect.")
    server.expect("ended")


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    server = PageServer()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--window-size=1000,800", f"--user-data-dir={WORK}/profile"):
        options.add_argument(argument)
    driver = None
    status = 0
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        main(driver, server)
        print("viewer page: ok")
    except Failure as failure:
        print(f"FAIL: {failure}\nlast lines of the page server: {server.seen[-15:]}",
              file=sys.stderr)
        status = 1
    finally:
        if driver is not None:
            driver.quit()
        server.proc.kill()
        server.proc.wait()
    sys.exit(status)
