#!/usr/bin/env python3
"""Benchmarks of nimbrook against baselines measured in the same run.

Every row compares one nimbrook operation with a baseline that this script runs on the same
files in the same run (cp -r, sha256sum, openssl dgst, Python's json, aws s3 cp). Each side
is measured in wall time and in CPU time (user + system of the processes doing the work): on
a machine shared with other jobs the wall time carries the scheduler's noise, the CPU time
much less of it. Nimbrook operations run in a fresh child process each (``run.py --child``),
so that their time and their peak resident memory are measured alone.

Usage: bench/run.py [--quick] [--cases push,verify,...] [--data DIR] [--keep] [--json FILE]
(scripts/bench builds the module and the drivers first). --quick uses small sizes for a smoke
run; the default sizes are the full ones (a generation of about 1 GiB and 1,000 artifacts, an
index of 200,000 documents, about 200 MiB through S3, a 1 GiB artifact). Generated data goes
under --data (default $NIMBROOK_BENCH_DATA or /work/bench-data/nimbrook-bench) and is removed
at the end unless --keep is given; a kept sample is reused when its parameters match.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
KEY = "main"
MIB = 1 << 20
GIB = 1 << 30

SIZES = {
    # The push generation has 6 base artifacts plus 5 segments per later commit, and two large
    # base files (vector index and multi-vector store) of `gen_big` bytes each.
    "full": dict(gen_docs=2000, gen_commits=199, gen_big=480 * MIB, open_docs=200_000,
                 open_commits=3, s3_docs=2000, s3_commits=39, s3_big=96 * MIB,
                 mem_big=1024 * MIB, repeat=3, s3_repeat=2, open_repeat=3, json_repeat=3),
    "quick": dict(gen_docs=300, gen_commits=19, gen_big=8 * MIB, open_docs=3000,
                  open_commits=3, s3_docs=300, s3_commits=9, s3_big=4 * MIB,
                  mem_big=32 * MIB, repeat=2, s3_repeat=1, open_repeat=2, json_repeat=2),
}
CASES = ("push", "verify", "repush", "open", "canonical", "s3", "memory")


# --------------------------------------------------------------------------- child process

def _proc_status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak_rss() -> None:
    try:  # "5" resets VmHWM to the current RSS (Linux 4.0+)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def child_main(argv: list[str]) -> int:
    """Runs one measured call in this process and prints its figures as one JSON line."""
    op, *args = argv
    if op == "json_dumps":  # canonical-JSON baseline: Python's own encoder
        path, repeat, reference = args
        with open(path, "rb") as f:
            value = json.load(f)
        walls, cpus = [], []
        for _ in range(int(repeat)):
            start, cpu = time.perf_counter(), time.process_time()
            out = json.dumps(value, sort_keys=True)
            cpus.append(time.process_time() - cpu)
            walls.append(time.perf_counter() - start)
        same = Path(reference).read_bytes() == out.encode() if reference else None
        print(json.dumps({"wall": walls, "cpu": cpus, "identical": same,
                          "output_bytes": len(out)}))
        return 0

    if op == "json_load":  # open baseline: Python's json parsing the base snapshot
        def call():
            with open(args[0], "rb") as f:
                return json.load(f)
    else:
        from nimbrook import _core
        strings = 2 if op == "verify" else 3  # verify(target, key); push/pull: three strings
        flags = [a == "1" for a in args[strings:]]
        function = getattr(_core, op)

        def call():
            return function(*args[:strings], *flags)
    _reset_peak_rss()
    rss_before = _proc_status_kib("VmRSS") * 1024
    start, cpu = time.perf_counter(), time.process_time()
    result = call()
    cpu = time.process_time() - cpu
    wall = time.perf_counter() - start
    peak = _proc_status_kib("VmHWM") * 1024
    print(json.dumps({"wall": wall, "cpu": cpu, "rss_before": rss_before, "peak_rss": peak,
                      "result": result if op != "json_load" else None}))
    return 0


def child(*argv: str, env: dict | None = None) -> dict:
    os.sync()  # the writeback of the previous step must not land inside this one
    out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", *argv],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- helpers

class Server:
    """CPU time used so far by a server process (to charge it to the client that drove it)."""

    def __init__(self, pid: int) -> None:
        self.pid = pid

    def cpu(self) -> float:
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(cmd: list[str], env: dict | None = None) -> dict:
    """Runs a command; returns its wall time and its CPU time (user + system)."""
    os.sync()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime}


def plus(a: dict, b: dict) -> dict:
    return {"wall": a["wall"] + b["wall"], "cpu": a["cpu"] + b["cpu"]}


def med(samples: list[dict]) -> dict:
    return {k: statistics.median(s[k] for s in samples) for k in ("wall", "cpu")}


def rm(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)


def files_under(path: Path) -> list[Path]:
    return sorted(p for p in path.rglob("*") if p.is_file())


def artifact_files(index_dir: Path) -> list[Path]:
    """The key's generation files that a push ships (the engine's journal manifests are not)."""
    return [p for p in files_under(index_dir / f"{KEY}.gen")
            if not (p.name == "manifest.json" and p.parent.name.endswith("-delta"))]


def total_bytes(paths: list[Path]) -> int:
    return sum(p.stat().st_size for p in paths)


def warm(paths: list[Path]) -> None:
    for p in paths:
        with open(p, "rb") as f:
            while f.read(8 * MIB):
                pass


def fmt_s(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def fmt_t(sample: dict) -> str:
    return f"{fmt_s(sample['wall'])} / {fmt_s(sample['cpu'])}"


def fmt_b(n: float) -> str:
    return f"{n / MIB:.1f} MiB" if n < GIB else f"{n / GIB:.2f} GiB"


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}x" if b > 0 else "n/a"


def load() -> str:
    return "load %.1f" % os.getloadavg()[0]


def ensure_sample(path: Path, params: dict) -> None:
    """Writes a sample index with support.veskan_writer.make_sample unless one made with the
    same parameters is already there."""
    marker = path / ".bench-params.json"
    if marker.exists() and json.loads(marker.read_text()) == params:
        return
    rm(path)
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from support.veskan_writer import make_sample
    start = time.perf_counter()
    make_sample(path, KEY, **{k: tuple(v) if isinstance(v, list) else v
                              for k, v in params.items()})
    print(f"  generated {path.name} in {time.perf_counter() - start:.1f} s", flush=True)
    marker.write_text(json.dumps(params))


def snapshot_of(index_dir: Path) -> Path:
    body = json.loads((index_dir / f"{KEY}.commit.json").read_text())["body"]
    return index_dir / f"{KEY}.gen" / f"g{body['base_epoch']}.json"


class Table:
    HEAD = ("case", "nimbrook wall / CPU", "baseline", "baseline wall / CPU", "ratio wall",
            "ratio CPU", "note")

    def __init__(self) -> None:
        self.rows: list[tuple[str, ...]] = []

    def add(self, *row: str) -> None:
        self.rows.append(row)
        print("  " + " | ".join(row), flush=True)

    def render(self) -> str:
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * len(self.HEAD)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


# --------------------------------------------------------------------------- cases

def gen_sample(ctx: dict) -> Path:
    s = ctx["sizes"]
    src = ctx["data"] / "gen"
    ensure_sample(src, dict(docs=s["gen_docs"], commits=s["gen_commits"],
                            big_artifact_bytes=s["gen_big"],
                            big_artifact_stores=["qzmv", "qzim"], compress_text=True))
    return src


def sha_extensions() -> str:
    """Whether this CPU hashes SHA-256 in hardware (without, one pass costs several copies)."""
    try:
        flags = Path("/proc/cpuinfo").read_text()
    except OSError:
        return "unknown"
    return "yes" if " sha_ni" in flags else "no"


def case_push(ctx: dict) -> None:
    s, data, table = ctx["sizes"], ctx["data"], ctx["table"]
    src = gen_sample(ctx)
    arts = artifact_files(src)
    nbytes = total_bytes(arts)
    warm(files_under(src))
    push, cp, cpsum, grow = [], [], [], []
    for _ in range(s["repeat"]):
        rm(data / "push-dst")
        r = child("push", str(src), str(data / "push-dst"), KEY, "1", "1")
        assert r["result"]["artifacts_written"] == len(arts), (r, len(arts))
        push.append(r)
        grow.append(r["peak_rss"] - r["rss_before"])
        rm(data / "cp-dst")
        cp.append(run(["cp", "-r", str(src), str(data / "cp-dst")]))
        rm(data / "cp-dst")
        cpsum.append(plus(run(["cp", "-r", str(src), str(data / "cp-dst")]),
                          run(["openssl", "dgst", "-sha256", *map(str, arts)])))
        rm(data / "cp-dst")
    p, c, cs = med(push), med(cp), med(cpsum)
    what = f"{len(arts)} artifacts, {fmt_b(nbytes)}, text+lexical included"
    table.add("push dir->dir, first", fmt_t(p), "cp -r", fmt_t(c), ratio(p["wall"], c["wall"]),
              ratio(p["cpu"], c["cpu"]), f"{what}; {load()}")
    # A push must read, hash and write every byte: the copy plus one SHA-256 pass is its floor.
    table.add("push dir->dir, first", fmt_t(p), "cp -r + openssl dgst -sha256", fmt_t(cs),
              ratio(p["wall"], cs["wall"]), ratio(p["cpu"], cs["cpu"]),
              f"push peak RSS growth {fmt_b(max(grow))}; CPU SHA extensions: {sha_extensions()}")


def case_verify(ctx: dict) -> None:
    s, table = ctx["sizes"], ctx["table"]
    src = gen_sample(ctx)
    arts = artifact_files(src)
    nbytes = total_bytes(arts)
    warm(arts)
    ver, ossl, ssum = [], [], []
    for _ in range(s["repeat"]):
        r = child("verify", str(src), KEY)
        assert r["result"]["artifacts_verified"] == len(arts), r
        assert r["result"]["bytes_verified"] == nbytes, r
        ver.append(r)
        ossl.append(run(["openssl", "dgst", "-sha256", *map(str, arts)]))
        ssum.append(run(["sha256sum", *map(str, arts)]))
    v, o, h = med(ver), med(ossl), med(ssum)

    def rate(t: dict) -> str:
        return f"{nbytes / MIB / t['wall']:.0f} MiB/s wall"
    # throughput ratios: nimbrook's throughput over the baseline's (higher is better)
    table.add("verify, page cache (throughput)", f"{fmt_t(v)}; {rate(v)}", "openssl dgst -sha256",
              f"{fmt_t(o)}; {rate(o)}", ratio(o["wall"], v["wall"]), ratio(o["cpu"], v["cpu"]),
              f"{len(arts)} artifacts, {fmt_b(nbytes)}; ratio = throughput ratio; {load()}")
    table.add("verify, page cache (throughput)", f"{fmt_t(v)}; {rate(v)}", "sha256sum",
              f"{fmt_t(h)}; {rate(h)}", ratio(h["wall"], v["wall"]), ratio(h["cpu"], v["cpu"]),
              "ratio = throughput ratio")


def case_repush(ctx: dict) -> None:
    s, data, table = ctx["sizes"], ctx["data"], ctx["table"]
    src = gen_sample(ctx)
    dst = data / "push-dst"
    if not (dst / f"{KEY}.commit.json").exists():
        rm(dst)
        child("push", str(src), str(dst), KEY, "1", "1")
    n = len(artifact_files(src))
    samples = []
    for _ in range(max(3, s["repeat"])):
        r = child("push", str(src), str(dst), KEY, "1", "1")
        assert r["result"]["artifacts_written"] == 0, r
        assert r["result"]["artifacts_skipped"] == n, r
        samples.append(r)
    t = med(samples)
    table.add("push again, nothing to send", fmt_t(t), "(absolute)", "-",
              f"{t['wall'] / n * 1e6:.1f} us/artifact", f"{t['cpu'] / n * 1e6:.1f} us/artifact",
              f"{n} artifacts skipped; {load()}")


def open_sample(ctx: dict) -> Path:
    s = ctx["sizes"]
    src = ctx["data"] / "open"
    ensure_sample(src, dict(docs=s["open_docs"], commits=s["open_commits"],
                            compress_text=True))
    return src


def case_open(ctx: dict) -> None:
    s, table = ctx["sizes"], ctx["table"]
    src = open_sample(ctx)
    snapshot = snapshot_of(src)
    warm(files_under(src))
    out = subprocess.run([str(ctx["bin"] / "open_bench"), str(src), KEY, str(s["open_repeat"])],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    opened = med([{"wall": w, "cpu": c} for w, c in zip(r["seconds"], r["cpu_seconds"])])
    loads = [child("json_load", str(snapshot)) for _ in range(s["open_repeat"])]
    base = med(loads)
    py_grow = max(x["peak_rss"] - x["rss_before"] for x in loads)
    table.add("open check (count_store)", fmt_t(opened), "Python json.load of base snapshot",
              fmt_t(base), ratio(opened["wall"], base["wall"]), ratio(opened["cpu"], base["cpu"]),
              f"{r['document_count']} docs / {r['chunk_count']} chunks, "
              f"{fmt_b(total_bytes(artifact_files(src)))} of artifacts, snapshot "
              f"{fmt_b(snapshot.stat().st_size)}; {load()}")
    out = subprocess.run([str(ctx["bin"] / "open_bench"), str(src), KEY, str(s["open_repeat"]),
                          "full"], check=True, capture_output=True, text=True).stdout
    f = json.loads(out.strip().splitlines()[-1])
    full = med([{"wall": w, "cpu": c} for w, c in zip(f["seconds"], f["cpu_seconds"])])
    table.add("whole open, every map kept (load_store)", fmt_t(full),
              "Python json.load of base snapshot", fmt_t(base), ratio(full["wall"], base["wall"]),
              ratio(full["cpu"], base["cpu"]), f"peak RSS {fmt_b(f['peak_rss_bytes'])}")
    table.add("open generation, peak RSS", fmt_b(r["peak_rss_bytes"]),
              "json.load RSS growth", fmt_b(py_grow), ratio(r["peak_rss_bytes"], py_grow), "-",
              "whole open_bench process vs. the growth of Python's RSS during json.load")


def case_canonical(ctx: dict) -> None:
    s, data, table = ctx["sizes"], ctx["data"], ctx["table"]
    snapshot = snapshot_of(open_sample(ctx))
    out_path = data / "canonical.out"
    out = subprocess.run([str(ctx["bin"] / "json_bench"), str(snapshot), str(s["json_repeat"]),
                          str(out_path)], check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    py = child("json_dumps", str(snapshot), str(s["json_repeat"]), str(out_path))
    out_path.unlink()
    t = med([{"wall": w, "cpu": c} for w, c in zip(r["seconds"], r["cpu_seconds"])])
    base = med([{"wall": w, "cpu": c} for w, c in zip(py["wall"], py["cpu"])])
    table.add("canonical JSON of a large body", fmt_t(t), "json.dumps(sort_keys=True)",
              fmt_t(base), ratio(t["wall"], base["wall"]), ratio(t["cpu"], base["cpu"]),
              f"state snapshot, {fmt_b(r['output_bytes'])} of output, byte-identical: "
              f"{'yes' if py['identical'] else 'NO'}; {load()}")
    # the reader behind every open: one parse of the same document on each side
    parsed = {"wall": r["parse_seconds"], "cpu": r["parse_cpu_seconds"]}
    loaded = child("json_load", str(snapshot))
    table.add("parse the same body (json::parse)", fmt_t(parsed), "Python json.load", fmt_t(loaded),
              ratio(parsed["wall"], loaded["wall"]), ratio(parsed["cpu"], loaded["cpu"]),
              f"{fmt_b(snapshot.stat().st_size)} file, one run each")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def case_s3(ctx: dict) -> None:
    s, data, table = ctx["sizes"], ctx["data"], ctx["table"]
    src = data / "s3src"
    ensure_sample(src, dict(docs=s["s3_docs"], commits=s["s3_commits"],
                            big_artifact_bytes=s["s3_big"], big_artifact_stores=["qzmv", "qzim"],
                            compress_text=True))
    arts = artifact_files(src)
    nbytes = total_bytes(arts)
    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    env = dict(os.environ, AWS_ENDPOINT=endpoint, AWS_ALLOW_HTTP="true",
               AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
               AWS_REGION="us-east-1", AWS_DEFAULT_REGION="us-east-1")
    for name in ("AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_ENDPOINT_URL"):
        env.pop(name, None)
    aws = ["aws", "--endpoint-url", endpoint, "s3"]
    log = open(data / "moto.log", "wb")
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                             str(port)], stdout=log, stderr=log)
    server = Server(proc.pid)

    def with_server(measure) -> dict:
        before = server.cpu()
        sample = measure()
        return {"wall": sample["wall"], "cpu": sample["cpu"] + server.cpu() - before}

    push, up, pull, down, opened = [], [], [], [], []
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("moto server did not start") from None
                time.sleep(0.2)
        subprocess.run([*aws, "mb", "s3://bench"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        warm(files_under(src))
        for i in range(s["s3_repeat"]):
            r = with_server(lambda: child("push", str(src), f"s3://bench/nb{i}", KEY, "1", "1",
                                          env=env))
            push.append(r)
            up.append(with_server(lambda: run([*aws, "cp", "--recursive", "--only-show-errors",
                                               str(src), f"s3://bench/aws{i}/"], env=env)))
            dst = data / f"s3pull{i}"
            rm(dst)
            pull.append(with_server(lambda: child("pull", f"s3://bench/nb{i}", str(dst), KEY,
                                                  env=env)))
            # pull ends with the open check; time it alone on the restored copy
            out = subprocess.run([str(ctx["bin"] / "open_bench"), str(dst), KEY, "1"],
                                 check=True, capture_output=True, text=True).stdout
            o = json.loads(out.strip().splitlines()[-1])
            opened.append({"wall": o["seconds"][0], "cpu": o["cpu_seconds"][0]})
            rm(dst)
            down.append(with_server(lambda: run([*aws, "cp", "--recursive", "--only-show-errors",
                                                 f"s3://bench/aws{i}/", str(dst)], env=env)))
            rm(dst)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
    p, u, q, d, o = med(push), med(up), med(pull), med(down), med(opened)
    table.add("push to S3 (moto)", fmt_t(p), "aws s3 cp --recursive, upload", fmt_t(u),
              ratio(p["wall"], u["wall"]), ratio(p["cpu"], u["cpu"]),
              f"{len(arts)} artifacts, {fmt_b(nbytes)}; CPU includes the server's; {load()}")
    table.add("pull from S3 (moto)", fmt_t(q), "aws s3 cp --recursive, download", fmt_t(d),
              ratio(q["wall"], d["wall"]), ratio(q["cpu"], d["cpu"]),
              f"includes the open check ({fmt_t(o)} alone); without it "
              f"{ratio(q['wall'] - o['wall'], d['wall'])} wall")


def case_memory(ctx: dict) -> None:
    s, data, table = ctx["sizes"], ctx["data"], ctx["table"]
    src = data / "mem"
    ensure_sample(src, dict(docs=s["gen_docs"], commits=2, big_artifact_bytes=s["mem_big"],
                            big_artifact_stores=["qzmv"]))
    arts = artifact_files(src)
    largest = max(p.stat().st_size for p in arts)
    warm(arts)
    dst = data / "mem-dst"
    rm(dst)
    r = child("push", str(src), str(dst), KEY, "1", "1")
    rm(dst)
    grow = r["peak_rss"] - r["rss_before"]
    table.add("push peak RSS, largest artifact", f"{fmt_b(r['peak_rss'])} (+{fmt_b(grow)})",
              "largest artifact size", fmt_b(largest), ratio(grow, largest), "-",
              f"ratio = RSS growth during push / largest artifact; idle interpreter "
              f"{fmt_b(r['rss_before'])}; push {fmt_t(r)}")
    if not ctx["keep"]:
        rm(src)


RUNNERS = {"push": case_push, "verify": case_verify, "repush": case_repush, "open": case_open,
           "canonical": case_canonical, "s3": case_s3, "memory": case_memory}


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    ap.add_argument("--cases", default=",".join(CASES),
                    help=f"comma-separated subset of {','.join(CASES)}")
    ap.add_argument("--data", type=Path, default=Path(os.environ.get(
        "NIMBROOK_BENCH_DATA", "/work/bench-data/nimbrook-bench")))
    ap.add_argument("--keep", action="store_true", help="keep (and reuse) generated data")
    ap.add_argument("--bin", type=Path, default=ROOT / "build" / "bench",
                    help="directory holding the open_bench and json_bench drivers")
    ap.add_argument("--json", type=Path, help="also write the rows as JSON here")
    args = ap.parse_args()

    cases = [c for c in args.cases.split(",") if c]
    unknown = set(cases) - set(CASES)
    if unknown:
        ap.error(f"unknown cases: {', '.join(sorted(unknown))}")
    ctx = dict(sizes=SIZES["quick" if args.quick else "full"], data=args.data, keep=args.keep,
               table=Table(), bin=args.bin.resolve())
    args.data.mkdir(parents=True, exist_ok=True)
    print(f"nimbrook bench, {'quick' if args.quick else 'full'} sizes, data in {args.data}, "
          f"{os.cpu_count()} CPUs, {load()}", flush=True)
    try:
        for name in cases:
            print(f"[{name}]", flush=True)
            start = time.perf_counter()
            RUNNERS[name](ctx)
            print(f"  ({time.perf_counter() - start:.0f} s)", flush=True)
    finally:
        for d in ("push-dst", "cp-dst", "mem-dst"):
            rm(args.data / d)
        if not args.keep:
            rm(args.data)
    print()
    print(ctx["table"].render())
    print("\nTimes are wall / CPU (user + system). Ratio = nimbrook / baseline, lower is better;"
          " for verify it is nimbrook's throughput / the baseline's, higher is better.")
    if args.json:
        args.json.write_text(json.dumps(
            [dict(zip(Table.HEAD, r)) for r in ctx["table"].rows], indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
