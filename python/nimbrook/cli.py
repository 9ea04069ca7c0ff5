"""The `nimbrook` command: push, pull, sync, status and verify one index from the shell.

Every subcommand calls one function of `nimbrook._core` and prints a short summary (or, with
--json, the function's result dict). Exit status: 0 on success, 1 when the operation fails,
2 for a usage error, 3 when sync refuses to choose a direction, 130 when interrupted.

Transfers run on a worker thread (the native call releases the GIL), so the main thread can
draw progress on standard error and react to Ctrl-C while the copy is under way.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Sequence, TextIO

from nimbrook import _core

PROG = "nimbrook"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_REFUSED = 3
EXIT_INTERRUPTED = 130

# What each classification means for the user, and what `sync` does about it.
CLASS_MEANING = {
    "in_sync": "both ends hold the same generation; nothing to do",
    "local_ahead": "the local copy has commits the remote lacks; sync will push",
    "remote_ahead": "the remote has commits the local copy lacks; sync will pull",
    "republish": "same generation, but this push would add stores the remote lacks; "
    "sync will re-publish it",
    "diverged": "both ends changed since the last sync; sync refuses unless forced",
    "unknown": "the ends cannot be ordered from the recorded sync base; "
    "sync refuses unless forced",
}

REFUSED_PREFIX = "sync refused:"


# ---- formatting ------------------------------------------------------------------------------

def format_size(n: int) -> str:
    """Bytes as B, or KiB / MiB / GiB with one decimal."""
    if n < 1024:
        return f"{n} B"
    value = n / 1024
    units = ("KiB", "MiB", "GiB")
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


def plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def format_elapsed(seconds: float) -> str:
    seconds = int(seconds)
    if seconds < 3600:
        return f"{seconds // 60:02d}:{seconds % 60:02d}"
    return f"{seconds // 3600}:{seconds % 3600 // 60:02d}:{seconds % 60:02d}"


def one_line(text: str) -> str:
    return " ".join(text.split("\n")).strip()


def command_line(*words: str) -> str:
    return " ".join([PROG, *(shlex.quote(w) for w in words)])


def policy_flags(args: argparse.Namespace) -> list[str]:
    flags = []
    if args.include_text:
        flags.append("--include-text")
    if args.include_lexical:
        flags.append("--include-lexical")
    return flags


def transfer_lines(result: dict) -> list[str]:
    lines = [
        f"  {plural(result['artifacts_written'], 'artifact')} written "
        f"({format_size(result['bytes_written'])}), "
        f"{result['artifacts_skipped']} already there"
    ]
    if not result["pointer_published"]:
        lines.append("  the destination pointer already named this generation")
    return lines


def redaction_note(args: argparse.Namespace) -> list[str]:
    missing = []
    if not args.include_text:
        missing.append("--include-text")
    if not args.include_lexical:
        missing.append("--include-lexical")
    if not missing:
        return []
    stores = {
        ("--include-text",): "document text store",
        ("--include-lexical",): "lexical store",
        ("--include-text", "--include-lexical"): "document text and lexical stores",
    }[tuple(missing)]
    return [f"  {stores} not shipped (add {' '.join(missing)} to ship them)"]


def side_line(generation: Any, documents: Any, chunks: Any) -> str:
    if generation is None:
        return "no committed generation"
    return f"generation {generation}, {plural(documents, 'document')}, {plural(chunks, 'chunk')}"


# ---- progress ---------------------------------------------------------------------------------

@dataclass
class Plan:
    """What a transfer is expected to move, taken from a read-only status call."""

    direction: str  # "push" or "pull"
    artifacts: int
    total_bytes: int
    destination: str  # the end whose "{key}.gen" directory fills up


def tree_bytes(path: str) -> int:
    """Total size of the regular files under `path` (0 when it does not exist)."""
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass  # renamed or removed between listing and stat: a temporary file
    return total


class Progress:
    """Draws a transfer's progress on a stream while the transfer runs elsewhere.

    When the destination is a local directory, progress is the growth of the bytes under its
    "{key}.gen" directory measured against the planned byte total; otherwise (an object store)
    only the elapsed time is shown. On a terminal the line is redrawn in place; elsewhere a
    line is written every few seconds.
    """

    def __init__(self, stream: TextIO, label: str, key: str, plan: Plan | None) -> None:
        self.stream = stream
        self.label = label
        self.plan = plan
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.last_line = 0.0
        self.gen_dir = None
        self.baseline = 0
        if plan is not None and plan.total_bytes and "://" not in plan.destination:
            self.gen_dir = os.path.join(plan.destination, f"{key}.gen")
            self.baseline = tree_bytes(self.gen_dir)

    @property
    def interval(self) -> float:
        return 0.2 if self.tty else 5.0

    def announce(self) -> None:
        if self.plan is None:
            return
        p = self.plan
        verb = "upload" if p.direction == "push" else "download"
        self.stream.write(
            f"{self.label}: {plural(p.artifacts, 'artifact')}, "
            f"{format_size(p.total_bytes)} to {verb}\n"
        )
        self.stream.flush()

    def status_text(self) -> str:
        elapsed = format_elapsed(time.monotonic() - self.start)
        if self.gen_dir is None or self.plan is None:
            return f"{self.label}: working... {elapsed}"
        total = self.plan.total_bytes
        done = min(max(tree_bytes(self.gen_dir) - self.baseline, 0), total)
        fraction = done / total if total else 1.0
        width = 24
        filled = int(fraction * width)
        bar = "=" * filled + (">" if filled < width else "") + " " * (width - filled - 1)
        return (
            f"{self.label}: [{bar}] {fraction * 100:3.0f}% "
            f"{format_size(done)} / {format_size(total)} {elapsed}"
        )

    def tick(self) -> None:
        now = time.monotonic()
        if self.tty:
            self.stream.write("\r\033[K" + self.status_text())
            self.stream.flush()
        elif now - self.last_line >= self.interval:
            self.last_line = now
            self.stream.write(self.status_text() + "\n")
            self.stream.flush()

    def finish(self) -> None:
        elapsed = time.monotonic() - self.start
        if self.tty:
            self.stream.write("\r\033[K")
        self.stream.write(f"{self.label}: finished in {elapsed:.1f}s\n")
        self.stream.flush()


def run_in_worker(call: Callable[[], Any], progress: Progress | None) -> Any:
    """Runs `call` on a daemon thread and waits for it, drawing `progress` meanwhile.

    The native functions release the GIL, so the main thread stays free to redraw and to
    receive KeyboardInterrupt; an interrupted transfer is abandoned with the process.
    """
    outcome: dict[str, Any] = {}

    def target() -> None:
        try:
            outcome["value"] = call()
        except BaseException as exc:  # re-raised on the main thread
            outcome["error"] = exc

    worker = threading.Thread(target=target, name="nimbrook-transfer", daemon=True)
    worker.start()
    if progress is not None:
        progress.announce()
    while worker.is_alive():
        worker.join(progress.interval if progress is not None else 0.2)
        if progress is not None and worker.is_alive():
            progress.tick()
    if progress is not None and "error" not in outcome:
        progress.finish()
    elif progress is not None and progress.tty:
        progress.stream.write("\r\033[K")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def want_progress(args: argparse.Namespace) -> bool:
    if args.progress is not None:
        return args.progress
    return sys.stderr.isatty()


def plan_push(args: argparse.Namespace) -> Plan | None:
    report = _core.status(args.dir, args.remote, args.key, args.include_text, args.include_lexical)
    return Plan("push", report["artifacts_to_upload"], report["bytes_to_upload"], args.remote)


def plan_pull(remote: str, local: str, key: str) -> Plan:
    # What a push from the remote to the local directory would upload is exactly what a pull
    # downloads: a pull takes every store, so both policy flags are set.
    report = _core.status(remote, local, key, True, True)
    return Plan("pull", report["artifacts_to_upload"], report["bytes_to_upload"], local)


def plan_sync(args: argparse.Namespace) -> Plan | None:
    if args.force_push:
        return plan_push(args)
    if args.force_pull:
        return plan_pull(args.remote, args.dir, args.key)
    report = _core.status(args.dir, args.remote, args.key, args.include_text, args.include_lexical)
    cls = report["classification"]
    if cls in ("local_ahead", "republish"):
        return Plan("push", report["artifacts_to_upload"], report["bytes_to_upload"], args.remote)
    if cls == "remote_ahead":
        return plan_pull(args.remote, args.dir, args.key)
    return None  # nothing to transfer, or a refusal


def transfer(args: argparse.Namespace, label: str, call: Callable[[], Any],
             planner: Callable[[], Plan | None]) -> Any:
    progress = None
    if want_progress(args):
        try:
            plan = planner()
        except (OSError, RuntimeError, ValueError):
            plan = None  # the transfer itself reports the failure
        if plan is not None or args.command != "sync":
            progress = Progress(sys.stderr, label, args.key, plan)
    return run_in_worker(call, progress)


# ---- subcommands ------------------------------------------------------------------------------

def cmd_keys(args: argparse.Namespace) -> tuple[Any, list[str]]:
    result = _core.keys(args.dir)
    if not result:
        print(f"{PROG}: no committed index in {args.dir}", file=sys.stderr)
    return result, list(result)


def cmd_push(args: argparse.Namespace) -> tuple[Any, list[str]]:
    result = transfer(
        args,
        f"push {args.key}",
        lambda: _core.push(args.dir, args.remote, args.key, args.include_text,
                           args.include_lexical),
        lambda: plan_push(args),
    )
    lines = [f"pushed {args.key} generation {result['generation']} to {args.remote}"]
    lines += transfer_lines(result)
    lines += redaction_note(args)
    return result, lines


def cmd_pull(args: argparse.Namespace) -> tuple[Any, list[str]]:
    result = transfer(
        args,
        f"pull {args.key}",
        lambda: _core.pull(args.remote, args.dir, args.key),
        lambda: plan_pull(args.remote, args.dir, args.key),
    )
    lines = [f"pulled {args.key} generation {result['generation']} from {args.remote} "
             f"into {args.dir}"]
    lines += transfer_lines(result)
    lines.append(f"  opened: {plural(result['document_count'], 'document')}, "
                 f"{plural(result['chunk_count'], 'chunk')}")
    return result, lines


def cmd_status(args: argparse.Namespace) -> tuple[Any, list[str]]:
    r = _core.status(args.dir, args.remote, args.key, args.include_text, args.include_lexical)
    cls = r["classification"]
    lines = [
        f"index {r['index_key']}",
        "  local:  " + side_line(r["local_generation"], r["local_document_count"],
                                 r["local_chunk_count"]),
        "  remote: " + side_line(r["remote_generation"], r["remote_document_count"],
                                 r["remote_chunk_count"]),
        "  base:   " + (f"generation {r['base_generation']} (recorded at the last transfer)"
                        if r["sidecar_present"] else "none recorded for this remote"),
    ]
    if r["sidecar_corrupt"]:
        lines.append("  note:   the sync sidecar is corrupt and was ignored")
    lines.append(f"  state:  {cls}: {CLASS_MEANING.get(cls, '')}".rstrip())
    if r["local_generation"] is not None:
        if r["in_sync"]:
            lines.append("  push:   nothing to upload")
        else:
            base = ", including a base" if r["ships_base"] else ""
            lines.append(f"  push:   {plural(r['artifacts_to_upload'], 'artifact')}, "
                         f"{format_size(r['bytes_to_upload'])} to upload{base}")
    sync_words = ["sync", args.dir, args.remote, args.key, *policy_flags(args)]
    if cls in ("local_ahead", "remote_ahead", "republish"):
        lines.append(f"  next:   {command_line(*sync_words)}")
    elif cls in ("diverged", "unknown"):
        lines.append(f"  next:   {command_line(*sync_words, '--force-push')}  (keep local)")
        lines.append(f"          {command_line(*sync_words, '--force-pull')}  (keep remote)")
    return r, lines


def cmd_sync(args: argparse.Namespace) -> tuple[Any, list[str]]:
    result = transfer(
        args,
        f"sync {args.key}",
        lambda: _core.sync(args.dir, args.remote, args.key, args.include_text,
                           args.include_lexical, args.force_push, args.force_pull),
        lambda: plan_sync(args),
    )
    how = f"{result['classification']}, forced" if result["forced"] else result["classification"]
    action = result["action"]
    if action == "push":
        lines = [f"sync {args.key}: {how} -> pushed generation {result['generation']} "
                 f"to {args.remote}"]
        lines += transfer_lines(result)
    elif action == "pull":
        lines = [f"sync {args.key}: {how} -> pulled generation {result['generation']} "
                 f"into {args.dir}"]
        lines += transfer_lines(result)
        lines.append(f"  opened: {plural(result['document_count'], 'document')}, "
                     f"{plural(result['chunk_count'], 'chunk')}")
    else:
        lines = [f"sync {args.key}: {how} -> nothing to transfer"]
    if result["sidecar_corrupt"]:
        lines.append("  note: the sync sidecar was corrupt and has been ignored")
    return result, lines


def cmd_verify(args: argparse.Namespace) -> tuple[Any, list[str]]:
    r = run_in_worker(lambda: _core.verify(args.target, args.key), None)
    return r, [
        f"verified {r['index_key']} generation {r['generation']} in {args.target}: "
        f"{plural(r['artifacts_verified'], 'artifact')}, {format_size(r['bytes_verified'])}, "
        "all checksums match"
    ]


# ---- parser -----------------------------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Ship the committed generation of a Veskan index between a local "
        "directory and a remote (another directory or s3://bucket/prefix), keep both ends "
        "in step, and verify what moved.",
        epilog="Exit status: 0 success, 1 failure, 2 usage error, 3 sync refused "
        "(re-run with --force-push or --force-pull). S3 remotes are configured with the "
        "AWS_ environment variables (see the README).",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    output = argparse.ArgumentParser(add_help=False)
    output.add_argument("--json", action="store_true",
                        help="print the raw result as JSON instead of a summary")

    policy = argparse.ArgumentParser(add_help=False)
    policy.add_argument("--include-text", action="store_true",
                        help="also ship the document text store (redacted by default)")
    policy.add_argument("--include-lexical", action="store_true",
                        help="also ship the lexical index store (redacted by default)")

    progress = argparse.ArgumentParser(add_help=False)
    progress.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                          help="show the planned totals and progress on stderr "
                          "(default: only when stderr is a terminal)")

    def add(name: str, summary: str, parents: list, handler: Callable) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary,
                                  parents=[*parents, output])
        sub.set_defaults(handler=handler)
        return sub

    p = add("keys", "List the index keys that have a committed generation in a local "
            "directory.", [], cmd_keys)
    p.add_argument("dir", metavar="DIR", help="local Veskan directory")

    p = add("push", "Upload DIR's committed generation of KEY to REMOTE and record it as the "
            "sync base.", [policy, progress], cmd_push)
    p.add_argument("dir", metavar="DIR", help="local Veskan directory")
    p.add_argument("remote", metavar="REMOTE", help="remote directory or s3://bucket/prefix")
    p.add_argument("key", metavar="KEY", help="index key")

    p = add("pull", "Restore KEY's committed generation from REMOTE into DIR and prove the "
            "copy opens.", [progress], cmd_pull)
    p.add_argument("remote", metavar="REMOTE", help="remote directory or s3://bucket/prefix")
    p.add_argument("dir", metavar="DIR", help="local Veskan directory")
    p.add_argument("key", metavar="KEY", help="index key")

    p = add("status", "Show how DIR and REMOTE relate for KEY and what a push would upload; "
            "changes nothing.", [policy], cmd_status)
    p.add_argument("dir", metavar="DIR", help="local Veskan directory")
    p.add_argument("remote", metavar="REMOTE", help="remote directory or s3://bucket/prefix")
    p.add_argument("key", metavar="KEY", help="index key")

    p = add("sync", "Bring DIR and REMOTE into agreement for KEY with at most one "
            "fast-forward push or pull; refuses (exit 3) when both ends changed.",
            [policy, progress], cmd_sync)
    p.add_argument("dir", metavar="DIR", help="local Veskan directory")
    p.add_argument("remote", metavar="REMOTE", help="remote directory or s3://bucket/prefix")
    p.add_argument("key", metavar="KEY", help="index key")
    force = p.add_mutually_exclusive_group()
    force.add_argument("--force-push", action="store_true",
                       help="on a refusal, keep the local copy: push it over the remote's")
    force.add_argument("--force-pull", action="store_true",
                       help="on a refusal, keep the remote copy: pull it over the local one")

    p = add("verify", "Re-hash every artifact KEY's committed generation pins in TARGET "
            "against the manifest's checksums.", [], cmd_verify)
    p.add_argument("target", metavar="TARGET",
                   help="local directory or s3://bucket/prefix")
    p.add_argument("key", metavar="KEY", help="index key")
    return parser


def refusal_advice(args: argparse.Namespace) -> list[str]:
    words = ["sync", args.dir, args.remote, args.key, *policy_flags(args)]
    return [
        f"  keep the local copy:  {command_line(*words, '--force-push')}",
        f"  keep the remote copy: {command_line(*words, '--force-pull')}",
    ]


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        result, lines = args.handler(args)
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except RuntimeError as exc:
        message = one_line(str(exc))
        if args.command == "sync" and message.startswith(REFUSED_PREFIX):
            print(f"{PROG}: {message}", file=sys.stderr)
            print("\n".join(refusal_advice(args)), file=sys.stderr)
            return EXIT_REFUSED
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return EXIT_FAILED
    except (OSError, ValueError, TypeError) as exc:
        print(f"{PROG}: error: {one_line(str(exc))}", file=sys.stderr)
        return EXIT_FAILED
    try:
        if args.json:
            print(json.dumps(result, indent=2))
        elif lines:
            print("\n".join(lines))
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`nimbrook keys DIR | head`); silence the flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return EXIT_OK
