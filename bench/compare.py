#!/usr/bin/env python3
"""pellor against a tuned static-file server (Debian's nginx) and against the disk's limits.

    bench/compare.py                       # what `make bench` runs after the build
    BENCH_SECONDS=2 BENCH_ROUNDS=1 bench/compare.py     # a quick pass

Generates a data root (200 documents of about 4 KB with audience sections, one 1 MB document,
comments files with 0, 3, 100 and 2,000 comments) and a second one with 2,000 documents, starts
pellor (Release, `-log-level warn` unless a row is about the request log) and nginx (its own
configuration and prefix in a temporary directory, sendfile on, `worker_processes auto`, access
log to a file) over the same docs/ directories, and runs wrk against both in alternation,
A B A B, for every row and connection count. The write rows compare pellor's comment posts with
the disk's write-cycle limit (bench/write_cycle.cpp) at the file sizes the posts produced; the
idle row holds 10,000 keep-alive connections open (bench/idle_conns.cpp).

Prints one Markdown table at the end, with the ratios and the bars of the performance issue, and
writes every single measurement to BENCH_OUT as JSON; `bench/compare.py --table FILE` prints the
table of such a file again. Settings come from the environment:

    BENCH_SECONDS   seconds per wrk run and per write-cycle run (10)
    BENCH_ROUNDS    rounds of A B per row and connection count (2)
    BENCH_CONNS     connection counts of the read rows (64,256)
    BENCH_THREADS   wrk threads (8)
    BENCH_WARMUP    seconds of unmeasured load on every target before a row (1; 0 for none)
    BENCH_TIMEOUT   wrk's answer timeout in seconds (30): slow rows are measured, not dropped
    BENCH_IDLE      idle keep-alive connections of the idle row (10000)
    BENCH_ONLY      comma-separated row keys to run (raw,big,health,list,list2000,json,post1,
                    post64,log,pinned,idle); the RSS rows come from the raw, health, list, json,
                    post1 and post64 rows
    BENCH_CPUS      the two CPUs of the pinned row (the first two this process may use)
    BENCH_PERF      1: after each row's measured rounds, one more run of every pellor target
                    under `perf record`, saved to BENCH_PERF_DIR (build/bench/perf)
    BENCH_BEFORE    results file of an earlier run; the list row's bar is measured against it
                    (bench/baseline.json when it exists)
    BENCH_OUT       where the results go (build/bench/results.json; the table beside it as .md)
    BENCH_KEEP      1: keep the temporary directory (data roots, configurations, logs)
    PELLOR_BIN      the pellor executable (build/bench/pellor)
    BENCH_TOOLS     the directory holding write_cycle and idle_conns (build/bench)
    NGINX_BIN       nginx (nginx from PATH, else /usr/sbin/nginx)
"""

import datetime
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


def env_int(name, default):
    v = os.environ.get(name, "").strip()
    return int(v) if v else default


SECONDS = env_int("BENCH_SECONDS", 10)
ROUNDS = env_int("BENCH_ROUNDS", 2)
CONNS = [int(c) for c in os.environ.get("BENCH_CONNS", "64,256").split(",") if c.strip()]
THREADS = env_int("BENCH_THREADS", 8)
WARMUP = env_int("BENCH_WARMUP", 1)
TIMEOUT = env_int("BENCH_TIMEOUT", 30)
IDLE = env_int("BENCH_IDLE", 10000)
POST_CONNS = 64
ONLY = {k.strip() for k in os.environ.get("BENCH_ONLY", "").split(",") if k.strip()}
PERF = os.environ.get("BENCH_PERF", "") == "1"
PERF_DIR = os.environ.get("BENCH_PERF_DIR", os.path.join(REPO, "build/bench/perf"))
KEEP = os.environ.get("BENCH_KEEP", "") == "1"
PELLOR = os.environ.get("PELLOR_BIN", os.path.join(REPO, "build/bench/pellor"))
TOOLS = os.environ.get("BENCH_TOOLS", os.path.join(REPO, "build/bench"))
OUT = os.environ.get("BENCH_OUT", os.path.join(REPO, "build/bench/results.json"))
BEFORE = os.environ.get("BENCH_BEFORE", os.path.join(REPO, "bench/baseline.json"))
NGINX = os.environ.get("NGINX_BIN") or shutil.which("nginx") or "/usr/sbin/nginx"

ROW_KEYS = ["raw", "big", "health", "list", "list2000", "json", "post1", "post64", "log", "pinned", "idle"]


def wanted(key):
    return not ONLY or key in ONLY


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---------------------------------------------------------------- data roots

PARA = ("Run `pellor -data /srv/docs` and check the answer of `GET /api/health`; the "
        "[deployment guide](deployment) lists every flag. Each step below names the file it "
        "changes and the command that shows the result, so you can stop and pick up later.\n\n")

# Level-2 headings: marker comments and audience keywords, both forms the reader page knows.
HEADINGS = [
    "## Using it <!-- pellor:user -->",
    "## Installing <!-- pellor:operator -->",
    "## Extending it <!-- pellor:developer -->",
    "## Getting started for users",
    "## Deployment and upgrades",
    "## API reference",
]


def document(title, size, sections):
    out = [f"# {title}\n\nAn introduction that every audience of {title} sees.\n\n"]
    n = 0
    while sum(map(len, out)) < size:
        out.append(HEADINGS[n % len(HEADINGS)] + "\n\n")
        out.extend([PARA] * max(1, (size // sections) // len(PARA)))
        n += 1
    text = "".join(out).encode()[: size - 1] + b"\n"
    return text


BADGES = {"user": "\U0001F7E2", "operator": "\U0001F535", "developer": "\U0001F534"}


def comments_file(n, slug, rng):
    base = datetime.datetime(2025, 3, 1, 9, 0, 0, tzinfo=datetime.timezone.utc)
    out = []
    for k in range(n):
        role = ("user", "operator", "developer")[k % 3]
        t = base + datetime.timedelta(seconds=37 * k, milliseconds=k % 1000)
        ms = int(t.timestamp() * 1000)
        out.append({
            "id": f"c{ms:x}_{rng.getrandbits(64):016x}",
            "author": f"Reader {k}",
            "role": role,
            "badge": BADGES[role],
            "content": (f"Comment {k} on {slug}: the steps in this section worked as written, "
                        "though the example could show the expected output as well."),
            "timestamp": t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}".rstrip("0") + "Z"
            if t.microsecond else t.strftime("%Y-%m-%dT%H:%M:%SZ"),
        })
    return (json.dumps(out, indent=2, ensure_ascii=False) + "\n").encode()


def make_root(root, ndocs, width, rng, big=False):
    """ndocs documents doc-<i> of 4 KB; the comments of doc i: none when i % 3 == 0, an empty
    list when i % 3 == 1, three comments when i % 3 == 2. Modification times a minute apart."""
    docs = os.path.join(root, "docs")
    comments = os.path.join(root, "comments")
    os.makedirs(docs)
    os.makedirs(comments)
    now = time.time()
    for i in range(1, ndocs + 1):
        slug = f"doc-{i:0{width}d}"
        p = os.path.join(docs, slug + ".md")
        with open(p, "wb") as f:
            f.write(document(f"Document {i}: operating the service", 4096, 3))
        os.utime(p, (now - 60 * i, now - 60 * i))
        if i % 3:
            with open(os.path.join(comments, slug + "-comments.json"), "wb") as f:
                f.write(comments_file(0 if i % 3 == 1 else 3, slug, rng))
    if big:
        with open(os.path.join(docs, "big-manual.md"), "wb") as f:
            f.write(document("The complete manual", 1 << 20, 250))


def replace_file(path, data):
    tmp = os.path.join(os.path.dirname(path), ".bench-" + os.path.basename(path))
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# ---------------------------------------------------------------- processes

def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


class Server:
    """A server process; nginx counts with its workers."""

    def __init__(self, name, argv, logfile, pin=None, url=None):
        self.name = name
        self.logfile = logfile
        if pin:
            argv = ["taskset", "-c", pin] + argv
        self.out = open(logfile, "ab")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=raise_nofile)
        self.url = url
        deadline = time.time() + 15
        while True:
            if self.proc.poll() is not None:
                raise SystemExit(f"{name} exited at start (status {self.proc.returncode}); see {logfile}")
            try:
                with urllib.request.urlopen(url, timeout=1) as r:
                    r.read()
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit(f"{name} did not answer {url}; see {logfile}")
                time.sleep(0.05)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def ticks(self):
        return sum(proc_ticks(p) for p in self.pids())

    def clear_peak(self):
        for p in self.pids():
            try:
                with open(f"/proc/{p}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass

    def peak_kb(self):
        return sum(proc_status(p, "VmHWM") for p in self.pids())

    def pss_kb(self):
        """Proportional set size of all processes: shared pages counted once in all."""
        total = 0
        for p in self.pids():
            try:
                with open(f"/proc/{p}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def rss_kb(self):
        return sum(proc_status(p, "VmRSS") for p in self.pids())

    def threads(self):
        return sum(proc_status(p, "Threads") for p in self.pids())

    def truncate_log(self):
        os.truncate(self.logfile, 0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class Bench:
    def __init__(self, tmp):
        self.tmp = tmp
        self.servers = []

    def pellor(self, name, root, level="warn", pin=None):
        port = free_port()
        # The rate limits stay off: the load comes from one address by design.
        s = Server(name, [PELLOR, "-addr", f"127.0.0.1:{port}", "-data", root, "-log-level", level,
                          "-comment-rate", "0", "-save-rate", "0"],
                   os.path.join(self.tmp, f"{name}.log"), pin=pin,
                   url=f"http://127.0.0.1:{port}/api/health")
        s.base = f"http://127.0.0.1:{port}"
        self.servers.append(s)
        return s

    def nginx(self, name, workers="auto", pin=None):
        port = free_port()
        prefix = os.path.join(self.tmp, name)
        os.makedirs(prefix, exist_ok=True)
        user = "user root root;\n" if os.geteuid() == 0 else ""
        conf = f"""{user}daemon off;
worker_processes {workers};
worker_rlimit_nofile 20000;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    types {{
        text/markdown md;
        application/json json;
        text/html html;
    }}
    default_type application/octet-stream;
    charset utf-8;
    charset_types text/markdown application/json;
    access_log {prefix}/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 120s;
    keepalive_requests 100000000;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {self.tmp}/root/docs;
        location / {{
            autoindex on;
            autoindex_format json;
        }}
        location /d2000/ {{
            alias {self.tmp}/root2000/docs/;
            autoindex on;
            autoindex_format json;
        }}
        location /static/ {{
            alias {self.tmp}/static/;
        }}
    }}
}}
"""
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        s = Server(name, [NGINX, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-e",
                          os.path.join(prefix, "error.log")],
                   os.path.join(prefix, "stdout.log"), pin=pin, url=f"http://127.0.0.1:{port}/")
        s.base = f"http://127.0.0.1:{port}"
        s.access_log = os.path.join(prefix, "access.log")
        self.servers.append(s)
        return s

    def stop(self, *servers):
        for s in servers:
            s.stop()
            self.servers.remove(s)

    def stop_all(self):
        for s in list(self.servers):
            s.stop()
        self.servers.clear()


# ---------------------------------------------------------------- measuring

def busy_ticks():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal: everything but idle and iowait
    return v[0] + v[1] + v[2] + v[5] + v[6] + (v[7] if len(v) > 7 else 0)


def child_ticks():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * TICK


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else None


def wrk(url, conns, seconds, script=None, pin=None):
    args = ["wrk", f"-t{min(THREADS, conns)}", f"-c{conns}", f"-d{seconds}s", f"--timeout={TIMEOUT}s", "--latency"]
    if script:
        args += ["-s", os.path.join(REPO, "bench", script)]
    args.append(url)
    if pin:
        args = ["taskset", "-c", pin] + args
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    res = {"rps": 0.0, "requests": 0, "non2xx": 0, "errors": 0}
    for line in out.splitlines():
        f = line.split()
        if line.startswith("Requests/sec:"):
            res["rps"] = float(f[1])
        elif len(f) == 2 and f[0] in ("50%", "75%", "90%", "99%"):
            res["p" + f[0].rstrip("%")] = to_ms(f[1])
        elif "requests in" in line:
            res["requests"] = int(f[0])
        elif line.strip().startswith("Non-2xx"):
            res["non2xx"] = int(f[-1])
        elif line.strip().startswith("Socket errors"):
            res["errors"] = sum(int(x.strip(",")) for x in f[3::2])
    if res["non2xx"] or res["errors"]:
        log(f"  warning: {url}: {res['non2xx']} non-2xx answers, {res['errors']} socket errors")
    return res


def measure(server, url, conns, seconds=None, script=None, pin=None):
    """One wrk run against server, with its CPU time, its peak RSS during the run and the CPU
    the rest of the machine used meanwhile."""
    seconds = seconds or SECONDS
    server.clear_peak()
    t0, b0, c0, w0 = server.ticks(), busy_ticks(), child_ticks(), time.time()
    res = wrk(url, conns, seconds, script, pin)
    t1, b1, c1, w1 = server.ticks(), busy_ticks(), child_ticks(), time.time()
    res["cpu_us_per_req"] = (t1 - t0) / TICK * 1e6 / res["requests"] if res["requests"] else None
    res["server_cpus"] = (t1 - t0) / TICK / (w1 - w0)
    res["peak_rss_mb"] = server.peak_kb() / 1024
    res["pss_mb"] = server.pss_kb() / 1024
    res["wrk_busy"] = (c1 - c0) / TICK / (w1 - w0) / min(THREADS, conns)
    res["wrk_us_per_req"] = (c1 - c0) / TICK * 1e6 / res["requests"] if res["requests"] else None
    res["other_cpus"] = max(0.0, ((b1 - b0) - (t1 - t0) - (c1 - c0)) / TICK / (w1 - w0))
    res["threads"] = server.threads()
    res["conns"] = conns
    res["target"] = server.name
    res["url"] = url
    log(f"  {server.name:14} c{conns:<4} {res['rps']:>11,.0f} req/s  p99 {fmt_ms(res.get('p99'))}  "
        f"cpu {res['cpu_us_per_req'] or 0:7.1f} us/req  peak {res['peak_rss_mb']:6.1f} MB  "
        f"wrk {res['wrk_busy']:.0%} busy  other load {res['other_cpus']:.1f} cpus")
    if hasattr(server, "access_log") and os.path.exists(server.access_log):
        os.truncate(server.access_log, 0)
    if server.name.startswith("pellor"):
        server.truncate_log()
    return res


def profile(server, url, conns, tag, script=None):
    """One more run under perf record, for the profile of that target (not measured)."""
    os.makedirs(PERF_DIR, exist_ok=True)
    data = os.path.join(PERF_DIR, f"{tag}.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "--call-graph", "dwarf,16384",
                             "-p", str(server.proc.pid), "-o", data, "--", "sleep", str(min(SECONDS, 5))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wrk(url, conns, min(SECONDS, 5), script)
    perf.wait()
    log(f"  perf profile of {server.name} c{conns}: {data}")


def fmt_ms(v):
    if v is None:
        return "-"
    return f"{v:.2f} ms" if v < 10 else f"{v:.0f} ms"


def warm(pairs):
    if WARMUP <= 0:
        return
    for server, url, script in pairs:
        wrk(url, max(CONNS), WARMUP, script)


def alternate(a, b, pin=None):
    """A B A B: ROUNDS rounds for every connection count. a and b are (server, url) pairs.
    Returns {conns: [runs of a, runs of b]}."""
    out = {}
    for conns in CONNS:
        ra, rb = [], []
        for _ in range(ROUNDS):
            ra.append(measure(a[0], a[1], conns, pin=pin))
            rb.append(measure(b[0], b[1], conns, pin=pin))
        out[conns] = [ra, rb]
    return out


def mean(runs, key):
    vals = [r[key] for r in runs if r.get(key) is not None]
    return statistics.fmean(vals) if vals else None


def ratio_of(ra, rb, key="rps"):
    """Ratio of the means, and the range of the per-round ratios."""
    ma, mb = mean(ra, key), mean(rb, key)
    if not ma or not mb:
        return None, None, None
    per = [x[key] / y[key] for x, y in zip(ra, rb) if x.get(key) and y.get(key)]
    return ma / mb, min(per), max(per)


# ---------------------------------------------------------------- the rows

def run_rows(tmp, rows, ctx):
    """Runs every wanted row; rows[key] gets {conns: [runs of A, runs of B]} (post1: by the
    starting comment count), ctx what the table needs besides the runs."""
    rng = random.Random(12)
    make_root(os.path.join(tmp, "root"), 200, 3, rng, big=True)
    make_root(os.path.join(tmp, "root2000"), 2000, 4, rng)
    root = os.path.join(tmp, "root")
    templates = {n: comments_file(n, f"post-{n}", rng) for n in (0, 100, 2000)}
    for n, data in templates.items():
        with open(os.path.join(root, "comments", f"post-{n}-comments.json"), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(tmp, "static"))
    os.makedirs(os.path.join(tmp, "cycle"))
    doc = "doc-002"  # 4 KB, three comments
    ctx["docs"] = len(os.listdir(os.path.join(root, "docs")))
    ctx["idle"] = IDLE
    bench = Bench(tmp)

    def pair(key, heading, servers, a, b, pin=None):
        """a against b in alternation, then the servers stop."""
        log("== " + heading)
        warm([a + (None,), b + (None,)] if a[0] is not b[0] else [a + (None,)])
        rows[key] = alternate(a, b, pin=pin)
        perf_runs([a], key)
        bench.stop(*servers)

    try:
        if wanted("raw"):
            p, n = bench.pellor("pellor", root), bench.nginx("nginx")
            check_same(f"{p.base}/api/docs/{doc}", f"{n.base}/{doc}.md")
            pair("raw", "raw 4 KB document: pellor vs nginx", (p, n),
                 (p, f"{p.base}/api/docs/{doc}"), (n, f"{n.base}/{doc}.md"))

        if wanted("big"):
            p, n = bench.pellor("pellor", root), bench.nginx("nginx")
            check_same(f"{p.base}/api/docs/big-manual", f"{n.base}/big-manual.md")
            pair("big", "1 MB document: pellor vs nginx, CPU per request", (p, n),
                 (p, f"{p.base}/api/docs/big-manual"), (n, f"{n.base}/big-manual.md"))

        if wanted("health"):
            p, n = bench.pellor("pellor", root), bench.nginx("nginx")
            with urllib.request.urlopen(p.base + "/api/health") as r:
                body = r.read()
            with open(os.path.join(tmp, "static/health.json"), "wb") as f:
                f.write(body)
            pair("health", "GET /api/health vs nginx serving the same bytes", (p, n),
                 (p, f"{p.base}/api/health"), (n, f"{n.base}/static/health.json"))

        if wanted("list"):
            p, n = bench.pellor("pellor", root), bench.nginx("nginx")
            pair("list", f"GET /api/docs?counts=1, {ctx['docs']} documents, vs nginx's JSON autoindex", (p, n),
                 (p, f"{p.base}/api/docs?counts=1"), (n, f"{n.base}/"))

        if wanted("list2000"):
            p, n = bench.pellor("pellor-2000", os.path.join(tmp, "root2000")), bench.nginx("nginx")
            pair("list2000", "GET /api/docs?counts=1, 2,000 documents, vs nginx's JSON autoindex", (p, n),
                 (p, f"{p.base}/api/docs?counts=1"), (n, f"{n.base}/d2000/"))

        if wanted("json"):
            p = bench.pellor("pellor", root)
            pair("json", "GET /api/docs/{slug}?format=json vs the raw document", (p,),
                 (p, f"{p.base}/api/docs/{doc}?format=json"), (p, f"{p.base}/api/docs/{doc}"))

        if wanted("post1"):
            log(f"== POST comments to one slug, c{POST_CONNS}, vs the 1-thread write-cycle limit")
            p = bench.pellor("pellor", root)
            rows["post1"] = {}
            for start, data in templates.items():
                slug = f"post-{start}"
                path = os.path.join(root, "comments", f"{slug}-comments.json")
                ra, rb = [], []
                for _ in range(ROUNDS):
                    replace_file(path, data)
                    run = measure(p, f"{p.base}/api/docs/{slug}/comments", POST_CONNS, script="post-comment.lua")
                    final = os.path.getsize(path)
                    run["file_bytes"] = [len(data), final]
                    with open(path, encoding="utf-8") as f:
                        run["comments_after"] = len(json.load(f))
                    ra.append(run)
                    rb.append(write_cycle(tmp, 1, (len(data) + final) // 2))
                replace_file(path, data)
                rows["post1"][start] = [ra, rb]
            if PERF:
                replace_file(os.path.join(root, "comments/post-100-comments.json"), templates[100])
                profile(p, f"{p.base}/api/docs/post-100/comments", POST_CONNS, "post1", "post-comment.lua")
            bench.stop(p)

        if wanted("post64"):
            log(f"== POST comments over 64 slugs, c{POST_CONNS}, vs the 64-thread write-cycle limit")
            p = bench.pellor("pellor", root)
            files = [os.path.join(root, "comments", f"bench-spread-{i}-comments.json") for i in range(64)]
            ra, rb = [], []
            for _ in range(ROUNDS):
                for f in files:
                    if os.path.exists(f):
                        os.unlink(f)
                run = measure(p, f"{p.base}/", POST_CONNS, script="post-comments-spread.lua")
                sizes = [os.path.getsize(f) for f in files if os.path.exists(f)]
                final = statistics.fmean(sizes) if sizes else 0
                run["file_bytes"] = [0, final]
                ra.append(run)
                rb.append(write_cycle(tmp, 64, int(final / 2)))
            rows["post64"] = {POST_CONNS: [ra, rb]}
            if PERF:
                profile(p, f"{p.base}/", POST_CONNS, "post64", "post-comments-spread.lua")
            bench.stop(p)

        if wanted("log"):
            pi, pw = bench.pellor("pellor-info", root, level="info"), bench.pellor("pellor-warn", root)
            pair("log", "request log at info vs warn (raw 4 KB document, log to a file)", (pi, pw),
                 (pi, f"{pi.base}/api/docs/{doc}"), (pw, f"{pw.base}/api/docs/{doc}"))

        if wanted("pinned"):
            servers_cpus, wrk_cpus = pin_cpus()
            ctx["pinned"] = [servers_cpus, wrk_cpus]
            p = bench.pellor("pellor-pinned", root, pin=servers_cpus)
            n = bench.nginx("nginx-pinned", workers=2, pin=servers_cpus)
            pair("pinned", f"pinned to CPUs {servers_cpus}: raw document vs nginx with 2 workers (wrk on {wrk_cpus})",
                 (p, n), (p, f"{p.base}/api/docs/{doc}"), (n, f"{n.base}/{doc}.md"), pin=wrk_cpus)

        if wanted("idle"):
            log(f"== {IDLE:,} idle keep-alive connections: RSS and health p99")
            p = bench.pellor("pellor", root)
            url = f"{p.base}/api/health"
            warm([(p, url, None)])
            c = CONNS[0]
            ra, rb = [], []
            for _ in range(ROUNDS):
                ra.append(measure(p, url, c))
                rb.append(measure_idle(p, url, c))
            rows["idle"] = {c: [ra, rb]}
            bench.stop(p)
    finally:
        bench.stop_all()


def measure_idle(p, url, conns):
    """The health run while idle_conns holds IDLE used keep-alive connections."""
    p.clear_peak()
    holder = subprocess.Popen([os.path.join(TOOLS, "idle_conns"), "-addr", p.base[len("http://"):], "-n", str(IDLE)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=raise_nofile)
    line = holder.stdout.readline().split()
    if not line or line[0] != "open":
        holder.kill()
        raise SystemExit("idle_conns could not open its connections")
    time.sleep(0.5)
    rss_held = p.rss_kb() / 1024
    run = measure(p, url, conns)
    run["rss_held_mb"] = rss_held
    run["peak_rss_mb"] = max(run["peak_rss_mb"], rss_held)
    holder.stdin.close()
    still = holder.stdout.read().split()
    holder.wait()
    run["still_open"] = int(still[1]) if len(still) > 1 else None
    log(f"  idle connections: RSS {rss_held:.1f} MB while held, {run['still_open']} still open at the end")
    return run


def perf_runs(targets, tag):
    if not PERF:
        return
    for server, url in targets:
        for c in CONNS:
            profile(server, url, c, f"{tag}-c{c}")


def write_cycle(tmp, threads, size):
    out = subprocess.run([os.path.join(TOOLS, "write_cycle"), "-dir", os.path.join(tmp, "cycle"),
                          "-threads", str(threads), "-size", str(max(size, 1)), "-seconds", str(SECONDS)],
                         capture_output=True, text=True, check=True).stdout
    kv = dict(x.split("=", 1) for x in out.split())
    res = {"rps": float(kv["cycles_per_sec"]), "p50": float(kv["p50_ms"]), "p99": float(kv["p99_ms"]),
           "threads": threads, "size": size, "target": "write_cycle"}
    log(f"  write_cycle    t{threads:<4} {res['rps']:>11,.0f} cycles/s at {size:,} bytes  p99 {fmt_ms(res['p99'])}")
    return res


# ---------------------------------------------------------------- the table

def rate(runs, p99=True):
    r = mean(runs, "rps")
    s = f"{r:,.0f}/s" if r is not None else "-"
    if p99:
        s += f", p99 {fmt_ms(mean(runs, 'p99'))}"
    return s


def fmt_ratio(r, lo, hi, rounds):
    if r is None:
        return "-"
    if rounds > 1 and lo is not None:
        return f"{r:.2f} ({lo:.2f}–{hi:.2f})"
    return f"{r:.2f}"


def yes(ok):
    return "yes" if ok else "**no**"


def cpu_note(ra, rb):
    """Server CPU per request of both sides, and whether wrk's own threads were the limit."""
    a, b = mean(ra, "cpu_us_per_req"), mean(rb, "cpu_us_per_req")
    note = f"CPU/req {a:,.1f} vs {b:,.1f} µs ({a / b:.2f} ×)" if a and b else ""
    busy = max(x.get("wrk_busy", 0) for x in ra + rb)
    if busy >= 0.9:
        note += f"; wrk {busy:.0%} busy"
        # When wrk is the limit, the side whose answers cost wrk more gets fewer of them.
        wa, wb = mean(ra, "wrk_us_per_req"), mean(rb, "wrk_us_per_req")
        if wa and wb:
            note += f", its CPU/answer {wa:.2f} vs {wb:.2f} µs"
    return note


def before_ratio(before, row, conns, ra, rb):
    """The list rate against the run in BENCH_BEFORE: both divided by nginx's rate in their own
    run, so that a busier or quieter machine does not count as a change."""
    if before is None:
        return 1.0, "this run is the before"
    try:
        bra, brb = before["rows"][row][conns]
    except KeyError:
        return None, "no such row in the earlier run"
    now = mean(ra, "rps") / mean(rb, "rps")
    then = mean(bra, "rps") / mean(brb, "rps")
    return now / then, f"{now / then:.1f} × before against nginx ({mean(ra, 'rps') / mean(bra, 'rps'):.1f} × in plain rate)"


def render(results, before):
    """The Markdown table of a results file (keys as JSON has them: text)."""
    rows, ctx = results["rows"], results.get("context", {})
    rounds = results["settings"]["rounds"]
    conns = [str(c) for c in results["settings"]["conns"]]
    lines = []

    def add(workload, pellor, peer, ratio, bar, met, note=""):
        lines.append((workload, pellor, peer, ratio, bar, met, note))

    def against(key, workload, peer, bar, ok, extra=None):
        for c, (ra, rb) in rows.get(key, {}).items():
            r = ratio_of(ra, rb)
            met = r[0] is not None and r[0] >= ok
            note = cpu_note(ra, rb)
            if extra:
                more_ok, more_note = extra(c, ra, rb)
                met = met and more_ok
                note = "; ".join(x for x in (note, more_note) if x)
            add(f"{workload}, c{c}", rate(ra), f"{peer} {rate(rb)}", fmt_ratio(*r, rounds), bar, yes(met), note)

    def p99_at_most(limit):
        return lambda c, ra, rb: (mean(ra, "p99") is not None and mean(ra, "p99") <= limit, "")

    against("raw", "GET raw 4 KB document", "nginx", "≥ 1.0 × nginx", 1.0)

    def big(c, ra, rb):
        cpu = ratio_of(ra, rb, "cpu_us_per_req")[0]
        return cpu is not None and cpu <= 1.5, f"peak RSS {max(x['peak_rss_mb'] for x in ra):.0f} MB"
    against("big", "GET 1 MB document", "nginx", "≥ 0.95 × nginx; CPU/req ≤ 1.5 × nginx's", 0.95, big)
    against("health", "GET /api/health vs a static file", "nginx", "≥ 1.0 × nginx", 1.0)

    for c, (ra, rb) in rows.get("list", {}).items():
        times, note = before_ratio(before, "list", c, ra, rb)
        p99 = mean(ra, "p99")
        add(f"GET /api/docs?counts=1, {ctx.get('docs', 201)} documents, c{c}", rate(ra),
            "nginx autoindex " + rate(rb), fmt_ratio(*ratio_of(ra, rb), rounds), "≥ 4 × the rate before; p99 ≤ 10 ms",
            yes(times is not None and times >= 4 and p99 is not None and p99 <= 10), note + "; " + cpu_note(ra, rb))
    against("list2000", "GET /api/docs?counts=1, 2,000 documents", "nginx autoindex", "≥ 0.5 × nginx", 0.5)
    against("json", "GET /api/docs/{slug}?format=json", "raw", "≥ 0.8 × the raw rate", 0.8)

    for start, (ra, rb) in rows.get("post1", {}).items():
        r = ratio_of(ra, rb)
        p99 = mean(ra, "p99")
        size = statistics.fmean((x["file_bytes"][0] + x["file_bytes"][1]) / 2 for x in ra)
        add(f"POST comments, one slug from {start} comments, c{POST_CONNS}", rate(ra),
            f"1-thread write cycle {mean(rb, 'rps'):,.0f}/s at {size / 1024:,.0f} KB", fmt_ratio(*r, rounds),
            "≥ 2 × the 1-thread cycle limit; p99 ≤ 100 ms",
            yes(r[0] is not None and r[0] >= 2 and p99 is not None and p99 <= 100),
            f"file {ra[0]['file_bytes'][0] / 1024:,.0f} → {statistics.fmean(x['file_bytes'][1] for x in ra) / 1024:,.0f} KB; "
            f"server CPU/req {mean(ra, 'cpu_us_per_req'):,.0f} µs")
    for c, (ra, rb) in rows.get("post64", {}).items():
        r = ratio_of(ra, rb)
        size = statistics.fmean(x["file_bytes"][1] / 2 for x in ra)
        add(f"POST comments, 64 slugs, c{c}", rate(ra),
            f"64-thread write cycle {mean(rb, 'rps'):,.0f}/s at {size / 1024:,.1f} KB", fmt_ratio(*r, rounds),
            "≥ 1.0 × the 64-thread cycle limit", yes(r[0] is not None and r[0] >= 1.0),
            f"server CPU/req {mean(ra, 'cpu_us_per_req'):,.0f} µs")
    against("log", "request log at info, raw 4 KB document", "warn", "≥ 0.9 × the warn rate", 0.9)

    def pinned(c, ra, rb):
        ok, _ = p99_at_most(5)(c, ra, rb)
        return ok, f"pellor threads {ra[0]['threads']}"
    against("pinned", "pinned to 2 cores, raw 4 KB document", "nginx", "≥ 0.9 × nginx with 2 workers; p99 ≤ 5 ms",
            0.9, pinned)

    top = max(conns, key=int) if conns else None
    peaks = {key: max(r["peak_rss_mb"] for r in rows[key][top][0])
             for key in ("raw", "health", "list", "json", "big") if top in rows.get(key, {})}
    reads = {k: v for k, v in peaks.items() if k != "big"}
    if reads:
        peak = max(reads.values())
        nginx = [r["pss_mb"] for key in ("raw", "health", "list") for r in rows.get(key, {}).get(top, [[], []])[1]]
        add(f"RSS under c{top} reads (raw, health, list, JSON)", f"peak {peak:.1f} MB",
            f"nginx {max(nginx):.1f} MB (PSS of all processes)" if nginx else "-", "-", "≤ 25 MB", yes(peak <= 25),
            ", ".join(f"{k} {v:.0f}" for k, v in peaks.items()) + " MB")
    posts = [r for ra, rb in rows.get("post1", {}).values() for r in ra]
    posts += [r for ra, rb in rows.get("post64", {}).values() for r in ra]
    if posts:
        peak = max(r["peak_rss_mb"] for r in posts)
        worst = max(posts, key=lambda r: r["peak_rss_mb"])
        add("RSS under POST load", f"peak {peak:.1f} MB", "-", "-", "≤ 40 MB", yes(peak <= 40),
            f"highest on {worst['url'].split('/api/docs/')[-1].split('/')[0] or '64 slugs'}")

    for c, (ra, rb) in rows.get("idle", {}).items():
        peak = max(x["peak_rss_mb"] for x in rb)
        p99r = ratio_of(rb, ra, "p99")
        add(f"{ctx.get('idle', 10000):,} idle keep-alive connections, health c{c}",
            f"RSS {peak:.0f} MB; p99 {fmt_ms(mean(rb, 'p99'))}",
            f"without: p99 {fmt_ms(mean(ra, 'p99'))}, RSS {min(x['peak_rss_mb'] for x in ra):.0f} MB",
            fmt_ratio(*p99r, rounds) + " (p99)", "RSS ≤ 110 MB; p99 ≤ 1.5 × without",
            yes(peak <= 110 and p99r[0] is not None and p99r[0] <= 1.5),
            f"rate {mean(rb, 'rps'):,.0f}/s vs {mean(ra, 'rps'):,.0f}/s; "
            f"{min(x.get('still_open') or 0 for x in rb):,} still open after the run")

    s = results["settings"]
    head = (f"pellor {results.get('commit', '?')} vs nginx ({results.get('nginx', '?')}), {results['nproc']} CPUs, "
            f"wrk -t{s['threads']} -d{s['seconds']}s, {rounds} round(s) of A B per line, started {results['started'][:16]} UTC")
    cols = ["Workload", "pellor", "peer", "ratio", "bar", "met", "notes"]
    table = ["| " + " | ".join(cols) + " |", "|" + "---|" * len(cols)] + ["| " + " | ".join(l) + " |" for l in lines]
    others = [r["other_cpus"] for r in all_runs(rows) if r.get("other_cpus") is not None]
    noise = (f"CPUs busy outside the measured processes during the runs: median {statistics.median(others):.1f}, "
             f"max {max(others):.1f}; load average {results['loadavg_start'][0]:.1f} at the start, "
             f"{results['loadavg_end'][0]:.1f} at the end." if others else "")
    return "\n".join([head, "", *table, "",
                      "Ratios: pellor / peer of the means over the rounds, the range of the per-round ratios in "
                      "brackets. No Go peer: there is no Go toolchain on this machine.", noise])


def all_runs(v):
    if isinstance(v, dict):
        if "rps" in v:
            yield v
        else:
            for x in v.values():
                yield from all_runs(x)
    elif isinstance(v, (list, tuple)):
        for x in v:
            yield from all_runs(x)


def check_same(url_a, url_b):
    with urllib.request.urlopen(url_a) as a, urllib.request.urlopen(url_b) as b:
        if a.read() != b.read():
            raise SystemExit(f"{url_a} and {url_b} answer different bytes")


def pin_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    spec = os.environ.get("BENCH_CPUS", "").strip()
    servers = [int(c) for c in spec.split(",")] if spec else allowed[:2]
    rest = [c for c in allowed if c not in servers]
    load = rest[:max(THREADS, 1)] or allowed
    return ",".join(map(str, servers)), ",".join(map(str, load))


def git_rev():
    try:
        return subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def nginx_version():
    out = subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr
    return out.strip().split(":", 1)[-1].strip()


def load_before():
    if BEFORE and os.path.exists(BEFORE) and os.path.abspath(BEFORE) != os.path.abspath(OUT):
        with open(BEFORE) as f:
            return json.load(f)
    return None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        with open(sys.argv[2]) as f:
            print(render(json.load(f), load_before()))
        return
    if len(sys.argv) > 1:
        raise SystemExit("usage: bench/compare.py [--table RESULTS.json]")
    if ONLY - set(ROW_KEYS):
        raise SystemExit(f"BENCH_ONLY: unknown rows {', '.join(sorted(ONLY - set(ROW_KEYS)))} (rows: {', '.join(ROW_KEYS)})")
    for exe in (PELLOR, os.path.join(TOOLS, "write_cycle"), os.path.join(TOOLS, "idle_conns")):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"missing {exe}: build with -DPELLOR_BENCH=ON (make bench does)")
    if not os.access(NGINX, os.X_OK):
        raise SystemExit(f"missing nginx ({NGINX}): scripts/bootstrap bench installs it")
    raise_nofile()

    tmp = tempfile.mkdtemp(prefix="pellor-bench-", dir=os.environ.get("BENCH_DIR") or None)
    os.chmod(tmp, 0o755)  # nginx's workers read the data roots
    log(f"bench: data roots in {tmp}")
    results = {"started": datetime.datetime.now(datetime.timezone.utc).isoformat(), "nproc": os.cpu_count(),
               "commit": git_rev(), "nginx": nginx_version(),
               "settings": {"seconds": SECONDS, "rounds": ROUNDS, "conns": CONNS, "threads": THREADS,
                            "post_conns": POST_CONNS},
               "loadavg_start": os.getloadavg(), "context": {}, "rows": {}}
    try:
        run_rows(tmp, results["rows"], results["context"])
    finally:
        if KEEP:
            log(f"bench: kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    results["loadavg_end"] = os.getloadavg()
    results["finished"] = datetime.datetime.now(datetime.timezone.utc).isoformat()
    results = json.loads(json.dumps(results))  # the form a results file has when read back
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(results, f, indent=1)
    text = render(results, load_before()) + f"\nEvery run: {OUT}\n"
    with open(os.path.splitext(OUT)[0] + ".md", "w") as f:
        f.write(text)
    print()
    print(text)


if __name__ == "__main__":
    main()
