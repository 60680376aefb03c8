"use strict";
// The viewer window's page: one WebSocket to its own page server, JSON commands to it, JSON
// messages and H.264 video from it. Every text that comes from the network (computer names,
// DNS-SD answers, display names, details) goes into the page as text, never as markup.
(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("connectForm");
  const address = $("address");
  const devices = $("devices");
  const view = $("view");
  const localDisplays = $("localDisplays");
  const share = $("share");
  const forget = $("forget");
  const disconnect = $("disconnect");
  const statusText = $("status");
  const confirm = $("confirm");
  const control = $("control");
  const displays = $("displays");
  const actual = $("actual");
  const full = $("full");
  const physical = $("physical");
  const shortcut = $("shortcut");
  const screen = $("screen");
  const keyboard = $("keyboard");
  const picture = $("picture");
  const paint = picture.getContext("2d");

  const token = location.hash.slice(1);
  const socket = new WebSocket("ws://" + location.host + "/session/" + token);
  socket.binaryType = "arraybuffer";
  // The token leaves the address bar and the history.
  history.replaceState(null, "", "/");

  // macOS virtual key codes by physical key.
  const keyCodes = {
    KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9,
    KeyB: 11, KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18,
    Digit2: 19, Digit3: 20, Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25,
    Digit7: 26, Minus: 27, Digit8: 28, Digit0: 29, BracketRight: 30, KeyO: 31, KeyU: 32,
    BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36, KeyL: 37, KeyJ: 38, Quote: 39, KeyK: 40,
    Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44, KeyN: 45, KeyM: 46, Period: 47,
    Tab: 48, Space: 49, Backquote: 50, Backspace: 51, Escape: 53, MetaRight: 54, MetaLeft: 55,
    ShiftLeft: 56, AltLeft: 58, ControlLeft: 59, ShiftRight: 60, AltRight: 61,
    ControlRight: 62, F5: 96, F6: 97, F7: 98, F3: 99, F8: 100, F9: 101, F11: 103, F10: 109,
    F12: 111, Home: 115, PageUp: 116, Delete: 117, F4: 118, End: 119, F2: 120, PageDown: 121,
    F1: 122, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
  };
  const modifierCodes = new Set(["ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
    "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);
  const commandLetters = new Set(["KeyA", "KeyC", "KeyV", "KeyX", "KeyZ", "KeyF", "KeyS"]);
  const retryDelays = [1000, 3000, 8000];

  let decoder = null;
  let generation = 0;
  let allowed = false;
  let ready = false;
  let frame = false;
  let configured = false;
  let waitingForKey = true;
  let lastKeyRequest = -Infinity;
  const held = new Map();
  let retryCount = 0;
  let retryTimer = null;
  let lastAddress = "";
  let resumable = false;
  let remoteWindows = false;
  let composing = false;
  let dragging = false;

  function send(command) {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(command));
  }
  function wire(name, fields) {
    send({ wire: { [name]: fields } });
  }
  function setStatus(text) {
    statusText.textContent = text;
  }
  function setBusy(on) {
    for (const item of [view, share, address, localDisplays, forget]) item.disabled = on;
    disconnect.hidden = !on;
  }
  function fillList(list, entries, text, value) {
    list.replaceChildren();
    for (const entry of Array.isArray(entries) ? entries : []) {
      const option = document.createElement("option");
      option.textContent = String(text(entry));
      option.value = String(value(entry));
      list.append(option);
    }
  }

  function releaseHeld() {
    held.clear();
    wire("desktopReleaseInput", {});
  }
  function resetScreen() {
    generation += 1;
    ready = false;
    frame = false;
    configured = false;
    waitingForKey = true;
    if (decoder && decoder.state !== "closed") decoder.close();
    decoder = null;
    paint.clearRect(0, 0, picture.width, picture.height);
    releaseHeld();
  }
  function end(text) {
    setBusy(false);
    allowed = false;
    remoteWindows = false;
    resetScreen();
    setStatus(text);
    confirm.hidden = true;
    control.hidden = true;
    disconnect.hidden = true;
    displays.hidden = true;
  }
  function stopRetrying() {
    clearTimeout(retryTimer);
    retryTimer = null;
    retryCount = 0;
    resumable = false;
  }
  function connect(to) {
    lastAddress = to;
    setBusy(true);
    setStatus("Connecting…");
    send({ connect: to });
  }
  function problem(text, retry) {
    end(text);
    if (retry && resumable && retryCount < retryDelays.length) {
      const delay = retryDelays[retryCount];
      retryCount += 1;
      setBusy(true);
      setStatus("Reconnecting to " + lastAddress + "…");
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => {
        retryTimer = null;
        connect(lastAddress);
      }, delay);
    } else {
      stopRetrying();
    }
  }
  function requestKeyframe() {
    waitingForKey = true;
    const now = performance.now();
    if (now - lastKeyRequest > 400) {
      lastKeyRequest = now;
      wire("requestKeyframe", {});
    }
  }
  function inputAllowed() {
    return allowed && ready && frame && document.activeElement === keyboard;
  }

  // ---- the user's actions

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const to = address.value.trim();
    if (!to) return;
    stopRetrying();
    end("Connecting…");
    connect(to);
  });
  share.addEventListener("click", () => {
    const to = address.value.trim();
    if (!to || localDisplays.value === "") return;
    stopRetrying();
    end("Offering your screen…");
    setBusy(true);
    lastAddress = to;
    send({ connect: to, share: Number(localDisplays.value) });
  });
  forget.addEventListener("click", () => {
    const to = address.value.trim();
    if (to) send({ forget: to });
  });
  confirm.addEventListener("click", () => {
    send({ confirm: true });
    confirm.hidden = true;
    setStatus("Waiting for host approval…");
  });
  disconnect.addEventListener("click", () => {
    stopRetrying();
    send({ disconnect: true });
    end("Disconnected.");
  });
  control.addEventListener("click", () => wire("desktopRequest", { control: true, h264: true }));
  displays.addEventListener("change", () => {
    resetScreen();
    wire("selectDisplay", { id: Number(displays.value) });
  });
  actual.addEventListener("click", () => {
    const native = picture.classList.toggle("native");
    actual.textContent = native ? "Fit to Window" : "Actual Size";
  });
  full.addEventListener("click", () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else screen.requestFullscreen().catch(() => {});
  });
  shortcut.addEventListener("click", () => {
    if (!(allowed && ready && frame)) return;
    const key = { keyCode: 48, modifiers: remoteWindows ? 4 : 8 };
    wire("keyDown", key);
    wire("keyUp", key);
  });

  // ---- pointer

  function mouseButton(button) {
    return button === 2 ? 1 : button === 1 ? 2 : 0;
  }
  function pointOf(event) {
    const box = picture.getBoundingClientRect();
    const width = picture.width;
    const height = picture.height;
    if (!width || !height || !box.width || !box.height) return null;
    const scale = Math.min(box.width / width, box.height / height);
    const fittedWidth = width * scale;
    const fittedHeight = height * scale;
    const left = box.left + (box.width - fittedWidth) / 2;
    const top = box.top + (box.height - fittedHeight) / 2;
    let x = (event.clientX - left) / fittedWidth;
    let y = (event.clientY - top) / fittedHeight;
    if (x < 0 || x > 1 || y < 0 || y > 1) {
      if (!dragging) return null;
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    }
    return { x, y };
  }
  // The picture never takes the focus from the keyboard area.
  picture.addEventListener("mousedown", (event) => event.preventDefault());
  picture.addEventListener("pointerdown", (event) => {
    keyboard.focus({ preventScroll: true });
    event.preventDefault();
    if (!inputAllowed()) return;
    const point = pointOf(event);
    if (!point) return;
    picture.setPointerCapture(event.pointerId);
    dragging = true;
    wire("pointerMove", point);
    wire("mouseDown", { _0: mouseButton(event.button) });
  });
  picture.addEventListener("pointermove", (event) => {
    if (!inputAllowed()) return;
    const point = pointOf(event);
    if (point) wire("pointerMove", point);
  });
  picture.addEventListener("pointerup", (event) => {
    if (dragging && picture.hasPointerCapture(event.pointerId)) {
      picture.releasePointerCapture(event.pointerId);
    }
    dragging = false;
    if (inputAllowed()) wire("mouseUp", { _0: mouseButton(event.button) });
  });
  picture.addEventListener("lostpointercapture", () => {
    dragging = false;
  });
  picture.addEventListener("pointercancel", () => {
    dragging = false;
    releaseHeld();
  });
  picture.addEventListener("contextmenu", (event) => event.preventDefault());
  screen.addEventListener("wheel", (event) => {
    if (!inputAllowed()) return;
    event.preventDefault();
    wire("scroll", { dx: -event.deltaX, dy: -event.deltaY, momentum: false });
  }, { passive: false });

  // ---- keyboard

  keyboard.addEventListener("keydown", (event) => {
    if (event.isComposing || composing || !inputAllowed()) return;
    if (event.ctrlKey && event.altKey && event.key === "Escape") {
      event.preventDefault();
      releaseHeld();
      keyboard.blur();
      return;
    }
    if (event.altKey && event.key === "Tab") return;
    const logical = !physical.checked;
    if (logical) {
      const producesText = event.key === "Dead" || event.key === "Process" ||
        event.getModifierState("AltGraph") ||
        ([...event.key].length === 1 && !event.ctrlKey && !event.metaKey);
      if (producesText || modifierCodes.has(event.code)) return;
    } else if (!event.code) {
      return;
    }
    const keyCode = keyCodes[event.code];
    if (keyCode === undefined) {
      if (!logical) event.preventDefault();
      return;
    }
    let modifiers = (event.shiftKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) |
      (event.altKey ? 4 : 0) | (event.metaKey ? 8 : 0);
    if (logical && !remoteWindows && event.ctrlKey && commandLetters.has(event.code)) {
      modifiers = (modifiers & ~2) | 8;
    }
    event.preventDefault();
    const key = { keyCode, modifiers };
    held.set(event.code, key);
    wire("keyDown", key);
  });
  keyboard.addEventListener("keyup", (event) => {
    const key = held.get(event.code);
    if (!key) return;
    held.delete(event.code);
    event.preventDefault();
    if (inputAllowed()) wire("keyUp", key);
  });
  function typeWhatWasEntered() {
    const text = keyboard.value;
    keyboard.value = "";
    if (text && inputAllowed()) wire("typeText", { _0: text });
  }
  keyboard.addEventListener("input", () => {
    if (!composing) typeWhatWasEntered();
  });
  keyboard.addEventListener("compositionstart", () => {
    composing = true;
  });
  keyboard.addEventListener("compositionend", () => {
    composing = false;
    typeWhatWasEntered();
  });
  keyboard.addEventListener("blur", releaseHeld);
  window.addEventListener("blur", releaseHeld);
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) releaseHeld();
  });

  // ---- video

  function hex(byte) {
    return byte.toString(16).padStart(2, "0");
  }
  function newDecoder() {
    const born = generation;
    return new VideoDecoder({
      output: (picturedFrame) => {
        try {
          if (born !== generation || !ready) return;
          if (picture.width !== picturedFrame.displayWidth ||
              picture.height !== picturedFrame.displayHeight) {
            picture.width = picturedFrame.displayWidth;
            picture.height = picturedFrame.displayHeight;
          }
          paint.drawImage(picturedFrame, 0, 0);
          frame = true;
        } finally {
          picturedFrame.close();
        }
      },
      error: () => {
        if (born !== generation) return;
        configured = false;
        requestKeyframe();
      },
    });
  }
  function decodeVideo(buffer) {
    if (!ready) return;
    if (typeof VideoDecoder !== "function") {
      setStatus("Open this viewer in @BROWSER@ with H.264 video support.");
      return;
    }
    const bytes = new Uint8Array(buffer);
    if (bytes.length < 13) return;
    const data = new DataView(buffer);
    if ((bytes[0] & 2) === 0) {
      setStatus("This viewer requires H.264 video. Update the host.");
      return;
    }
    const key = (bytes[0] & 1) !== 0;
    if (!key && waitingForKey) {
      requestKeyframe();
      return;
    }
    try {
      const units = [];
      let at = 13;
      const take = (length) => {
        if (length === 0 || at + length > bytes.length) throw new Error("Invalid video packet");
        const unit = bytes.subarray(at, at + length);
        at += length;
        units.push(unit);
        return unit;
      };
      if (key) {
        let codec = null;
        if (at + 1 > bytes.length) throw new Error("Invalid video packet");
        const count = bytes[at];
        at += 1;
        for (let i = 0; i < count; i += 1) {
          if (at + 2 > bytes.length) throw new Error("Invalid video packet");
          const length = data.getUint16(at);
          at += 2;
          const unit = take(length);
          if ((unit[0] & 0x1f) === 7 && unit.length >= 4) {
            codec = "avc1." + hex(unit[1]) + hex(unit[2]) + hex(unit[3]);
          }
        }
        if (!decoder || decoder.state === "closed") {
          if (!codec) {
            requestKeyframe();
            return;
          }
          decoder = newDecoder();
          configured = false;
        }
        if (!configured && codec) {
          decoder.configure({ codec, optimizeForLatency: true });
          configured = true;
        }
      }
      if (!decoder || !configured || decoder.state !== "configured") {
        requestKeyframe();
        return;
      }
      if (decoder.decodeQueueSize > 3) {
        decoder.close();
        decoder = null;
        configured = false;
        requestKeyframe();
        return;
      }
      while (at < bytes.length) {
        if (at + 4 > bytes.length) throw new Error("Invalid video packet");
        const length = data.getUint32(at);
        at += 4;
        take(length);
      }
      let size = 0;
      for (const unit of units) size += 4 + unit.length;
      const joined = new Uint8Array(size);
      let to = 0;
      for (const unit of units) {
        joined.set([0, 0, 0, 1], to);
        joined.set(unit, to + 4);
        to += 4 + unit.length;
      }
      decoder.decode(new EncodedVideoChunk({
        type: key ? "key" : "delta",
        timestamp: Number(data.getBigUint64(1)),
        data: joined,
      }));
      waitingForKey = false;
    } catch (problem) {
      requestKeyframe();
    }
  }

  // ---- messages from the page server

  function handle(message) {
    if (!message || typeof message !== "object") return;
    if ("open" in message) {
      address.value = String(message.open);
      connect(String(message.open));
      return;
    }
    if ("devices" in message) {
      fillList(localDisplays, message.localDisplays, (d) => d.name, (d) => d.id);
      fillList(devices, message.devices, (name) => name, (name) => name);
      return;
    }
    if ("problem" in message) {
      problem(String(message.problem), message.retry === true);
      return;
    }
    if ("hostFeatures" in message) {
      const words = message.hostFeatures && message.hostFeatures._0;
      remoteWindows = Array.isArray(words) && words.includes("platform.windows");
      return;
    }
    if ("peer" in message) {
      if (message.pinned === true) {
        setStatus("Waiting for host approval…");
        confirm.hidden = true;
      } else {
        setStatus("Compare this code on " + message.peer + ": " + message.code);
        confirm.hidden = false;
      }
      disconnect.hidden = false;
      return;
    }
    if ("desktopState" in message) {
      const state = message.desktopState || {};
      const detail = typeof state.detail === "string" ? state.detail : "";
      if (state.mode === "ended" || state.mode === "accepted") {
        stopRetrying();
        end(detail);
      } else if (state.mode === "control" || state.mode === "view") {
        resumable = true;
        retryCount = 0;
        if (allowed && state.mode === "view") releaseHeld();
        allowed = state.mode === "control";
        setStatus(detail || (allowed ? "Controlling" : "Viewing"));
        control.hidden = allowed;
      } else if (state.mode === "waiting") {
        setStatus(detail);
      }
    }
    if ("captureStatus" in message) {
      const capture = message.captureStatus || {};
      const value = capture._0 !== undefined ? capture._0 : capture.status;
      if (value === "ready") {
        ready = true;
        requestKeyframe();
      } else {
        resetScreen();
      }
    }
    if ("sources" in message) {
      const list = message.sources && message.sources.displays;
      fillList(displays, list, (d) => d.name, (d) => d.id);
      displays.hidden = !(Array.isArray(list) && list.length >= 2);
    }
    if ("welcome" in message) {
      const list = message.welcome && message.welcome.displays;
      if (Array.isArray(list) && list.length > 0) displays.value = String(list[0].id);
    }
    if ("goodbye" in message) {
      stopRetrying();
      end("Sharing ended.");
    }
  }

  socket.addEventListener("message", (event) => {
    if (typeof event.data !== "string") {
      decodeVideo(event.data);
      return;
    }
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    handle(message);
  });
  socket.addEventListener("close", () => {
    stopRetrying();
    end("Lumenvale disconnected. Open Remote Desktop from the tray to reconnect.");
  });
})();
