#!/usr/bin/env python3
"""Drives pages in one headless Chromium through its DevTools protocol.

  pages_drive.py --profile DIR [--arg FLAG ...] --visits JSON

Chromium starts with its own profile folder. Each visit opens a new tab in a
browser context of its own (no cookies or storage shared between visits),
sets what the visit overrides, loads its page and runs its steps in order.
A visit:

  {"url": URL, "steps": [...],
   "ua": UA, "platform": P, "uaPlatform": P, "arch": A,  the user agent, the
                  platform the page sees, and what client hints report
   "touch": N,    touch points
   "light": true  the system prefers a light colour scheme}

Steps:
  {"wait": EXPR, "timeout": S}     poll EXPR until it is truthy (default 30 s)
  {"eval": EXPR, "as": NAME}       record EXPR's value under NAME
  {"key": "d", "ctrl": true}       press and release a key (alt, ctrl, meta, shift)
  {"click": CSS}                   click the first element CSS selects
  {"shot": PATH}                   save a screenshot as PNG

Prints a JSON list with the values each visit recorded; on a failed step
prints the reason to standard error and exits 1. Chromium is stopped in
every case.
"""
import argparse
import asyncio
import base64
import json
import os
import subprocess
import sys
import time

import websockets


class Fail(Exception):
    pass


class Browser:
    """One DevTools connection; commands go to the browser or to a session."""

    def __init__(self, ws):
        self.ws = ws
        self.seq = 0
        self.events = []

    async def call(self, method, session=None, **params):
        self.seq += 1
        my = self.seq
        msg = {"id": my, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if msg.get("id") == my:
                if "error" in msg:
                    raise Fail(f"{method}: {msg['error']}")
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    async def wait_event(self, name, session, timeout):
        until = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == name and e.get("sessionId") == session:
                    del self.events[i]
                    return e
            left = until - time.monotonic()
            if left <= 0:
                raise Fail(f"no {name} within {timeout} s")
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                continue
            if "method" in msg:
                self.events.append(msg)


class Page:
    def __init__(self, browser, session):
        self.b = browser
        self.session = session

    async def call(self, method, **params):
        return await self.b.call(method, self.session, **params)

    async def evaluate(self, expr):
        r = await self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise Fail(f"{expr}: {r['exceptionDetails'].get('exception', {}).get('description', r['exceptionDetails'])}")
        return r.get("result", {}).get("value")


def start_chromium(args):
    exe = os.environ.get("LW_CHROMIUM", "chromium")
    cmd = [
        exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-dev-shm-usage", "--remote-debugging-port=0",
        f"--user-data-dir={args.profile}", "--window-size=1000,900",
    ] + args.arg + ["about:blank"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(args.profile, "chromium.log"), "w"),
                            start_new_session=True)
    port_file = os.path.join(args.profile, "DevToolsActivePort")
    until = time.monotonic() + 30
    while time.monotonic() < until:
        if proc.poll() is not None:
            raise Fail(f"chromium exited with {proc.returncode}")
        try:
            with open(port_file) as f:
                port = int(f.readline().strip())
                path = f.readline().strip()
            if path:
                return proc, f"ws://127.0.0.1:{port}{path}"
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise Fail("chromium did not open its debugging port")


async def visit(browser, v):
    out = {}
    ctx = (await browser.call("Target.createBrowserContext"))["browserContextId"]
    target = (await browser.call("Target.createTarget", url="about:blank", browserContextId=ctx))["targetId"]
    session = (await browser.call("Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
    page = Page(browser, session)
    await page.call("Page.enable")
    await page.call("Runtime.enable")
    if v.get("ua"):
        override = {"userAgent": v["ua"], "platform": v.get("platform", "")}
        if "arch" in v:
            override["userAgentMetadata"] = {
                "platform": v.get("uaPlatform", ""), "platformVersion": "", "architecture": v["arch"],
                "model": "", "mobile": False, "brands": [{"brand": "Chromium", "version": "120"}],
            }
        await page.call("Emulation.setUserAgentOverride", **override)
    if v.get("touch") is not None:
        await page.call("Emulation.setTouchEmulationEnabled", enabled=v["touch"] > 0, maxTouchPoints=max(v["touch"], 1))
    await page.call("Emulation.setEmulatedMedia",
                    features=[{"name": "prefers-color-scheme", "value": "light" if v.get("light") else "dark"}])
    # A dialog would hold the page: a script that opens one is recorded instead.
    await page.call("Page.addScriptToEvaluateOnNewDocument",
                    source="window.__dialogs=[];['alert','confirm','prompt'].forEach(function(n){"
                           "window[n]=function(m){window.__dialogs.push(String(m));};});")
    await page.call("Page.navigate", url=v["url"])
    await browser.wait_event("Page.loadEventFired", session, 30)
    for step in v.get("steps", []):
        if "wait" in step:
            timeout = step.get("timeout", 30)
            until = time.monotonic() + timeout
            last = None
            while True:
                try:
                    if await page.evaluate(step["wait"]):
                        break
                except Fail as e:  # a page that is navigating has no context for a moment
                    last = e
                if time.monotonic() > until:
                    raise Fail(f"waited {timeout} s for {step['wait']}" + (f" ({last})" if last else ""))
                await asyncio.sleep(0.05)
        elif "eval" in step:
            out[step.get("as", step["eval"])] = await page.evaluate(step["eval"])
        elif "key" in step:
            k = step["key"]
            mods = (1 if step.get("alt") else 0) | (2 if step.get("ctrl") else 0) | (4 if step.get("meta") else 0) | \
                   (8 if step.get("shift") else 0)
            code = "Key" + k.upper() if k.isalpha() else ""
            down = {"type": "keyDown", "key": k, "code": code, "windowsVirtualKeyCode": ord(k.upper()), "modifiers": mods}
            if not mods & 7:
                down["text"] = k
            await page.call("Input.dispatchKeyEvent", **down)
            await page.call("Input.dispatchKeyEvent", type="keyUp", key=k, code=code,
                            windowsVirtualKeyCode=ord(k.upper()), modifiers=mods)
        elif "click" in step:
            sel = json.dumps(step["click"])
            if not await page.evaluate(f"(function(){{var e=document.querySelector({sel});if(!e)return false;"
                                       f"e.click();return true;}})()"):
                raise Fail(f"nothing to click at {step['click']}")
        elif "shot" in step:
            shot = await page.call("Page.captureScreenshot", format="png")
            with open(step["shot"], "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        else:
            raise Fail(f"unknown step {step}")
    await browser.call("Target.closeTarget", targetId=target)
    await browser.call("Target.disposeBrowserContext", browserContextId=ctx)
    return out


async def run(url, visits):
    async with websockets.connect(url, max_size=64 * 1024 * 1024) as ws:
        browser = Browser(ws)
        results = []
        for i, v in enumerate(visits):
            try:
                results.append(await visit(browser, v))
            except Fail as e:
                raise Fail(f"visit {i} ({v.get('url')}): {e}")
        return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", required=True)
    ap.add_argument("--arg", action="append", default=[])
    ap.add_argument("--visits", required=True)
    args = ap.parse_args()
    proc = None
    try:
        proc, url = start_chromium(args)
        out = asyncio.run(run(url, json.loads(args.visits)))
        print(json.dumps(out))
        return 0
    except (Fail, OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        print(f"pages_drive: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, 15)
                proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(proc.pid, 9)
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
