"""Child processes for the Python test drivers and benchmarks: their output lines read as they
come, waits for a line or a state, and a private Xvfb display.

Every wait is for an event (a line, a state); its bound, `hang` seconds, is only there so that a
hang ends the run instead of blocking it for good. A script imports this module after putting
this folder on its path, relative to its own location:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                    "../../../tools/python"))
    from children import Child, Failure, wait_until
"""
import os
import queue
import re
import signal
import subprocess
import threading
import time

HANG = 60  # seconds: only a bound against a hang


class Failure(Exception):
    """A wait whose event did not come."""


class Lines:
    """The lines of a text stream (each without its line end), read on a thread of their own as
    they come, so that a wait for one can be bounded. Every line handed out is kept in `seen`;
    with `log`, each line is also written there as "out: <line>" as soon as it is read."""

    def __init__(self, stream, name, log=None, hang=HANG):
        self.name = name
        self.hang = hang
        self.seen = []
        self._queue = queue.Queue()
        self._ended = False
        threading.Thread(target=self._read, args=(stream, log), daemon=True).start()

    def _read(self, stream, log):
        for line in stream:
            if log is not None:
                log.write("out: " + line)
                log.flush()
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def _take(self, timeout):
        """The next line, None at the stream's end; queue.Empty when none came in `timeout`."""
        if self._ended:
            return None
        line = self._queue.get(timeout=timeout) if timeout is not None else \
            self._queue.get_nowait()
        if line is None:
            self._ended = True
            return None
        self.seen.append(line)
        return line

    def next(self, what, deadline=None):
        """The next line. Failure when the stream ends first, or when no line came by
        `deadline` (a time.monotonic() value; `hang` seconds from now when none)."""
        if deadline is None:
            deadline = time.monotonic() + self.hang
        try:
            line = self._take(max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            raise Failure(f"{self.name}: never {what}") from None
        if line is None:
            raise Failure(f"{self.name} ended before {what}")
        return line

    def expect(self, pattern, what=None, whole=False):
        """The first line from now on that matches `pattern` (the whole line with `whole`, else
        anywhere in it), as its match; the lines before it stay in `seen`."""
        deadline = time.monotonic() + self.hang
        find = re.fullmatch if whole else re.search
        while True:
            match = find(pattern, self.next(what or pattern, deadline))
            if match:
                return match

    def rest(self, what):
        """Each line as it comes, until the stream ends (the bound is on each line)."""
        while True:
            try:
                line = self._take(self.hang)
            except queue.Empty:
                raise Failure(f"{self.name}: never {what}") from None
            if line is None:
                return
            yield line

    def ready(self):
        """The lines read so far and not handed out yet, without waiting."""
        out = []
        while True:
            try:
                line = self._take(None)
            except queue.Empty:
                return out
            if line is None:
                return out
            out.append(line)


class Child:
    """A process in a session (and process group) of its own, its standard output read as
    `lines`, its standard error and every output line written to the file `log`; its standard
    input is a pipe with `stdin`, else empty. `env` is its whole environment (this process's when
    None)."""

    def __init__(self, argv, name, log, env=None, stdin=False, hang=HANG):
        self.name = name
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     start_new_session=True)
        self.lines = Lines(self.proc.stdout, name, self.log, hang)

    @property
    def seen(self):
        return self.lines.seen

    def expect(self, pattern, what=None):
        """The first output line from now on in which `pattern` is found, as its match."""
        return self.lines.expect(pattern, what)

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        """Ends the child's whole process group: asked first, killed when it does not go."""
        stop_group(self.proc)


def stop_group(proc):
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class Display:
    """A private Xvfb display on a free number (Xvfb picks it and writes it back), 1280x720,
    in a session of its own. `wrap` turns the command into the one to run (another namespace,
    say); `on_start` is told the process as soon as it runs, before the display is ready. `name`
    is ":N"; `stop` ends the server."""

    def __init__(self, what, log=None, wrap=lambda argv: argv, on_start=lambda proc: None):
        read_end, write_end = os.pipe()
        out = log if log is not None else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(wrap(["Xvfb", "-displayfd", str(write_end), "-screen",
                                               "0", "1280x720x24", "-nolisten", "tcp"]),
                                         pass_fds=(write_end,), stdout=out, stderr=out,
                                         start_new_session=True)
        finally:
            os.close(write_end)
        on_start(self.proc)
        number = b""
        with os.fdopen(read_end, "rb") as numbers:
            while not number.endswith(b"\n"):
                got = numbers.read(1)
                if not got:
                    self.stop()
                    raise Failure(f"{what} did not start")
                number += got
        self.name = ":" + number.decode().strip()

    def stop(self):
        stop_group(self.proc)


def attach_chromium(profile, hang=HANG):
    """chromium-driver attached to the Chromium that runs with the profile folder `profile` and
    `--remote-debugging-port=0`, once that browser has written its DevTools port there."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    port_file = os.path.join(profile, "DevToolsActivePort")
    port = wait_until("Chromium's DevTools port", lambda: os.path.exists(port_file) and
                      open(port_file).read().split("\n")[0].strip(), hang)
    options = webdriver.ChromeOptions()
    options.debugger_address = f"127.0.0.1:{port}"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_until(what, check, hang=HANG, every=0.05):
    """The first true value of `check()`, asked every `every` seconds; Failure when none came
    in `hang` seconds."""
    deadline = time.monotonic() + hang
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(every)
    raise Failure("never " + what)
