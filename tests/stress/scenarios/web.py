"""Scenario 3: requests from web pages are refused.

Every run sends the headers that browsers add (Origin, Sec-Fetch-*) and
foreign Host/:authority values by hand, over HTTP/1.1 and HTTP/2. The full run
also loads a page in headless Chromium, served from another loopback port,
that tries every way a page can reach the service, and navigates to the
service under a foreign name as DNS rebinding would; Chromium's net log says
what status each request got. In every case no child may start: the log stays
empty and nothing appears on the service's standard output (a launched
helper child given the argument --print-args writes there)."""

import glob
import http.server
import json
import os
import shutil
import subprocess
import threading

from lib import h2raw, http1

WEB_PAGE = "Requests from web pages are not accepted"
WRONG_HOST = "Requests must be addressed to 127.0.0.1:47890, [::1]:47890 or localhost:47890"
PAGE_PORT = 8080
PAGE_REQUESTS = 7  # four POSTs to /start, three GETs of /logs


def header_cases(child):
    start = http1.start_body(child, "--print-args")
    return [
        # (label, method, path, headers, host, body, status, body text)
        ("Origin on GET /logs", "GET", "/logs", {"Origin": "http://evil.example"}, http1.AUTHORITY, b"", 403, WEB_PAGE),
        ("Origin on POST /start", "POST", "/start", {"Origin": "null"}, http1.AUTHORITY, start, 403, WEB_PAGE),
        ("Sec-Fetch-Site on POST /start", "POST", "/start", {"Sec-Fetch-Site": "cross-site"}, http1.AUTHORITY, start, 403, WEB_PAGE),
        ("Sec-Fetch-Dest alone on GET /logs", "GET", "/logs", {"Sec-Fetch-Dest": "image"}, http1.AUTHORITY, b"", 403, WEB_PAGE),
        ("Host evil.example:47890", "GET", "/logs", {}, "evil.example:47890", b"", 403, WRONG_HOST),
        ("Host 127.0.0.1:47891", "GET", "/ping", {}, "127.0.0.1:47891", b"", 403, WRONG_HOST),
        ("Host 127.1:47890 (same address, other text)", "GET", "/ping", {}, "127.1:47890", b"", 403, WRONG_HOST),
        ("Host evil.example on POST /start", "POST", "/start", {}, "evil.example", start, 403, WRONG_HOST),
        ("Host localhost:47890", "GET", "/logs", {}, "localhost:47890", b"", 200, ""),
        ("no Host at all", "GET", "/logs", {}, None, b"", 200, ""),
        # Over HTTP/2 a plain host field may stand in for :authority.
        ("h2: host field evil.example:47890, no :authority", "GET", "/logs", {"host": "evil.example:47890"},
         None, b"", 403, WRONG_HOST),
    ]


# nghttp2 resets a request that has neither :authority nor host (PROTOCOL_ERROR)
# before the server sees it; that outcome is recorded, not counted as a failure.
H2_MAY_RESET = {"no Host at all"}


def send_h1(method, path, headers, host, body):
    r = http1.request(method, path, headers, body, host=host)
    return r.status, r.body.decode(errors="replace"), r.header("content-type")


def send_h2(method, path, headers, host, body):
    fields = [(":method", method), (":scheme", "http"), (":path", path)]
    if host is not None:
        fields.append((":authority", host))
    fields += [(k.lower(), v) for k, v in headers.items()]
    status, reply_headers, data = h2raw.request(fields, body)
    return status, data.decode(errors="replace"), reply_headers.get("content-type")


def no_child_started(ctx, svc, label):
    log = http1.request("GET", "/logs").body
    with open(svc.stdout_path, "rb") as f:
        stdout = f.read()
    children = svc.children()
    ok = not log and not stdout and not children
    ctx.row(f"after {label}: GET /logs, the service's stdout, its children",
            "no child was started: empty log, nothing on stdout, no child process",
            f"log {len(log)} bytes, stdout {len(stdout)} bytes, {len(children)} children", ok)


def check_headers(ctx, svc):
    wrong, notes = [], []
    cases = header_cases(ctx.child_exe)
    for label, method, path, headers, host, body, status, text in cases:
        for proto, send in (("h1", send_h1), ("h2", send_h2)):
            if label.startswith("h2:") and proto == "h1":
                continue
            try:
                got_status, got_body, ctype = send(method, path, headers, host, body)
            except OSError as e:
                (notes if proto == "h2" and label in H2_MAY_RESET else wrong).append(f"{proto} {label}: {e}")
                continue
            if got_status != status or (status == 403 and (got_body != text or ctype != "text/plain; charset=utf-8")):
                wrong.append(f"{proto} {label}: {got_status} {got_body[:60]!r} {ctype}")
    ctx.row(f"{len(cases)} requests over HTTP/1.1 and HTTP/2 each: "
            + "; ".join(c[0] for c in cases),
            "403 with the matching text and Content-Type for browser headers and foreign hosts; "
            "localhost:47890 and no Host served",
            ("all as expected" if not wrong else "; ".join(wrong)) + (f" (noted: {'; '.join(notes)})" if notes else ""),
            not wrong)
    no_child_started(ctx, svc, "the header cases")


PAGE = """<!doctype html><title>page</title><body>
<img src="http://127.0.0.1:47890/logs"><script src="http://127.0.0.1:47890/logs"></script>
<form id=f method=POST enctype=text/plain action="http://127.0.0.1:47890/start" target=sink>
<input name='{"path":"CHILD","arg":"--print-args","x":"' value='"}'></form>
<iframe name=sink></iframe>
<script>
const target = "http://127.0.0.1:47890/start";
const body = JSON.stringify({path: "CHILD", arg: "--print-args"});
fetch(target, {method: "POST", mode: "no-cors", body: new Blob([body])});
fetch(target, {method: "POST", mode: "no-cors", body: body});
navigator.sendBeacon(target, new Blob([body]));
fetch("http://127.0.0.1:47890/logs", {mode: "no-cors"});
document.getElementById("f").submit();
</script></body>"""


def serve_page(root, child):
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write(PAGE.replace("CHILD", child))
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=root, **k)  # noqa: E731
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def chromium(workdir, url, netlog, extra=()):
    profile = os.path.join(workdir, "profile-" + os.path.basename(netlog))
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", f"--log-net-log={netlog}", "--net-log-capture-mode=Everything",
               "--virtual-time-budget=8000", "--dump-dom", *extra, url]
    try:
        return subprocess.run(command, capture_output=True, timeout=60).stdout.decode(errors="replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def statuses_from_netlog(path):
    """(method, url, status) of every request that reached port 47890."""
    with open(path) as f:
        text = f.read()
    try:
        log = json.loads(text)
    except ValueError:  # a log cut short when the browser was ended
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    by_source, found = {}, []
    for event in log["events"]:
        kind, params, source = types.get(event["type"]), event.get("params", {}), event["source"]["id"]
        if kind == "URL_REQUEST_START_JOB" and ":47890" in params.get("url", ""):
            by_source[source] = (params.get("method"), params["url"])
        elif kind == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" and source in by_source:
            found.append(by_source[source] + (int(params["headers"][0].split()[1]),))
    return found


def check_chromium(ctx, svc):
    if shutil.which("chromium") is None:
        ctx.row("a web page in headless Chromium", "chromium installed", "chromium not found", False)
        return
    workdir = ctx.workdir()
    server = serve_page(workdir, ctx.child_exe)
    try:
        netlog = os.path.join(workdir, "page.netlog.json")
        chromium(workdir, f"http://127.0.0.1:{PAGE_PORT}/index.html", netlog)
        seen = statuses_from_netlog(netlog)
        kinds = sorted({f"{m} {u.split(':47890')[1]}" for m, u, _ in seen})
        not_refused = [s for s in seen if s[2] != 403]
        ctx.row("page on 127.0.0.1:8080 in headless Chromium: fetch no-cors with a Blob body and with a "
                "string body, sendBeacon, form POST, fetch of /logs, <img> and <script> of /logs",
                "every request that reaches the service gets 403",
                f"{len(seen)} requests reached it ({', '.join(kinds)}); statuses "
                f"{sorted({s[2] for s in seen})}", len(seen) >= PAGE_REQUESTS and not not_refused)
        rebind_log = os.path.join(workdir, "rebind.netlog.json")
        dom = chromium(workdir, "http://rebind.test:47890/logs", rebind_log,
                       ["--host-resolver-rules=MAP rebind.test 127.0.0.1"])
        rebind = statuses_from_netlog(rebind_log)
        ctx.row("Chromium navigates to http://rebind.test:47890/logs, the name mapped to 127.0.0.1 "
                "(what DNS rebinding gives a page)",
                f"403 \"{WRONG_HOST}\"", f"statuses {[s[2] for s in rebind]}; page shows the refusal: "
                f"{WRONG_HOST in dom}", rebind and all(s[2] == 403 for s in rebind) and WRONG_HOST in dom)
    finally:
        server.shutdown()
        for leftover in glob.glob(os.path.join(workdir, "profile-*")):
            shutil.rmtree(leftover, ignore_errors=True)
    no_child_started(ctx, svc, "the pages")


def run(ctx):
    svc = ctx.start_service()
    check_headers(ctx, svc)
    if not ctx.fast:
        check_chromium(ctx, svc)
    ctx.check_afterwards(svc)
