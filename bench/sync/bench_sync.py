#!/usr/bin/env python3
"""Times a sync run side by side with its peers and prints one table.

Variants, each on its own copy of the scenario's files:
  imgsync    the product in console mode on files encrypted by our codec
  plain      the lean copy loop on libsqlite3 over plain copies
  plain-nojournal  the same loop without journal or sync: the journal-less floor
  shell      the sqlite3 shell: ATTACH + INSERT ... SELECT ... ON CONFLICT DO UPDATE
  sqlcipher  the lean copy loop on libsqlcipher, raw key, 1024-byte cipher pages
  codecloop  the lean copy loop on our codec (not a peer: it splits the product's cost
             into codec and data-access layer)
  imgsync-notrim  (on request) imgsync with glibc's heap trimming moved out of reach, to
             show what the per-row image allocations cost

Every round runs every variant of every scenario once, in a rotating order; the first
round is a warm-up whose results are checked and not timed. Ratios are medians of the
per-round ratios of the two variants. The bytes each run reads and writes come from
/proc/PID/io, read once the child has exited and before it is reaped. With --large, a
large run (by default 200 000 images of 50 KB) follows. Standard library only.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import time

SCENARIOS = {
    # name: (rows, image bytes, destination kind)
    "A": (2000, 50 * 1024, "empty"),
    "B": (2000, 50 * 1024, "half_older"),
    "C": (20000, 2 * 1024, "empty"),
    "A10": (20000, 50 * 1024, "empty"),
    # A's source again: a re-run with nothing changed, and one with 1 % of rows newer.
    "D": (2000, 50 * 1024, "synced"),
    "E": (2000, 50 * 1024, "one_pct_older"),
}
LARGE = "XL"
LARGE_IMAGE_BYTES = 50 * 1024
# The large re-run: 1 % of the destination's rows (evenly spread, as its rowids follow the
# keys) are made older than the source's and given other bytes, as if the source had been
# edited since. Other bytes matter: SQLite writes no page of a same-size value it finds
# unchanged, so with the old bytes kept the re-run would write almost nothing.
LARGE_AGE_SQL = ("UPDATE imagens SET IMG_LASTEDIT = '2001-01-01 00:00:00.001', "
                 "IMG_IMAGEM = randomblob(length(IMG_IMAGEM)) WHERE rowid % 100 = 0")
DEFAULT_SCENARIOS = "A,B,C,D,E,A10"
SEED = 20240607
VARIANTS = ["imgsync", "plain", "plain-nojournal", "shell", "sqlcipher", "codecloop"]
EXTRA_VARIANTS = ["imgsync-notrim"]
ENGINE_OF = {"imgsync": "codec", "imgsync-notrim": "codec", "codecloop": "codec", "plain": "plain",
             "plain-nojournal": "plain", "shell": "plain", "sqlcipher": "sqlcipher"}
CRASH_SAFE_PEERS = ["plain", "shell", "sqlcipher"]
JOURNAL_LESS_PEERS = ["plain-nojournal"]
# Ceilings of imgsync against its unencrypted peers, per scenario, and of its peak RSS.
TARGET_VS_PLAIN = {"A": 1.15, "B": 1.15, "C": 1.15}
TARGET_CPU_VS_PLAIN = 1.30
TARGET_VS_SHELL = 1.4
TARGET_RSS_VS_PLAIN = 1.15
TARGET_RSS_GROWTH = 1.05
# Bytes read on A against the source file's size.
TARGET_READ_VS_SOURCE = 1.05
SUCCESS_TEXT = "Processo concluido com sucesso"

SHELL_SCRIPT = """PRAGMA encoding = "UTF-8";
PRAGMA cache_size = 10000;
PRAGMA locking_mode = Exclusive;
PRAGMA synchronous = FULL;
PRAGMA journal_mode = DELETE;
PRAGMA foreign_keys = On;
PRAGMA page_size = 1024;
PRAGMA temp_store=1;
ATTACH '{src}' AS src;
PRAGMA src.cache_size = 10000;
PRAGMA src.synchronous = FULL;
PRAGMA src.journal_mode = DELETE;
BEGIN;
INSERT INTO main.imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM)
  SELECT IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM FROM src.imagens WHERE true
  ON CONFLICT(IMG_CODIGO) DO UPDATE
  SET IMG_IMAGEM = excluded.IMG_IMAGEM, IMG_LASTEDIT = excluded.IMG_LASTEDIT
  WHERE excluded.IMG_LASTEDIT > IMG_LASTEDIT;
COMMIT;
"""


class BenchError(Exception):
    pass


def read_proc_io(pid):
    """The I/O counters of a process (rchar, wchar, syscr, read_bytes, ...); {} if unreadable."""
    try:
        with open("/proc/%d/io" % pid) as f:
            return {k: int(v) for k, v in (line.split(":") for line in f if ":" in line)}
    except (OSError, ValueError):
        return {}


class Outcome:
    """What one child run cost: wall and CPU seconds, peak RSS in KiB, its I/O counters and,
    when asked for, its standard output lines with the second each arrived."""

    def __init__(self, wall, cpu, rss_kib, io, code, lines=None):
        self.wall, self.cpu, self.rss_kib, self.io, self.code = wall, cpu, rss_kib, io, code
        self.lines = lines or []


def spawn(argv, env=None, stdin=None, stdout=None, stderr=None, watch_lines=False):
    """Runs argv to its end. The I/O counters are read while the child is a zombie: it has
    exited, so they are final, and it is not yet reaped, so /proc still has them. With
    watch_lines, standard output passes through a pipe and each line is timed on arrival
    (and still written to stdout's file)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin or os.devnull, os.O_RDONLY, 0)]
    out_flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    pipe = os.pipe() if watch_lines else None
    if pipe:
        actions += [(os.POSIX_SPAWN_DUP2, pipe[1], 1), (os.POSIX_SPAWN_CLOSE, pipe[0])]
    else:
        actions.append((os.POSIX_SPAWN_OPEN, 1, stdout or os.devnull, out_flags, 0o644))
    actions.append((os.POSIX_SPAWN_OPEN, 2, stderr or os.devnull, out_flags, 0o644))
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                         file_actions=actions)
    lines = []
    if pipe:
        os.close(pipe[1])
        with os.fdopen(pipe[0], "rb") as r, open(stdout or os.devnull, "wb") as copy:
            for raw in r:
                lines.append((time.perf_counter() - t0, raw.decode(errors="replace").rstrip()))
                copy.write(raw)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - t0
    io = read_proc_io(pid)
    _, status, usage = os.wait4(pid, 0)
    return Outcome(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, io,
                   os.waitstatus_to_exitcode(status), lines)


def run_checked(argv, log_dir, name, **kw):
    out, err = os.path.join(log_dir, name + ".out"), os.path.join(log_dir, name + ".err")
    o = spawn(argv, stdout=out, stderr=err, **kw)
    if o.code != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), o.code, read(err).strip()))
    return o, read(out)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bench", "sync")
        self.tools = {
            "plain": os.path.join(self.bin, "sync_plain_loop"),
            "codec": os.path.join(self.bin, "sync_codec_tool"),
            "sqlcipher": os.path.join(self.bin, "sync_sqlcipher_loop"),
        }
        self.imgsync = os.path.join(args.build, "src", "imgsync")
        self.sqlite3 = shutil.which("sqlite3") or "/usr/bin/sqlite3"
        self.work = args.work
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        # Console mode: no display to reach, and no platform forced on Qt.
        self.console_env = {k: v for k, v in os.environ.items()
                            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}

    # ---- scenario files ------------------------------------------------------------
    def files(self, scen, engine):
        d = os.path.join(self.work, scen, engine)
        return os.path.join(d, "src.db"), os.path.join(d, "dst.db")

    def tool_stamp(self, path):
        st = os.stat(path)
        return "%d:%d" % (st.st_size, st.st_mtime_ns)

    def prepare(self, scen, engines):
        rows, size, kind = SCENARIOS[scen]
        stamp_path = os.path.join(self.work, scen, "stamp.json")
        stamps = {}
        if os.path.exists(stamp_path) and not self.args.regenerate:
            stamps = json.loads(read(stamp_path))
        want_plain = "%d/%d/%s/%d" % (rows, size, kind, SEED)
        gen = os.path.join(self.bin, "sync_scenario_gen")
        src, dst = self.files(scen, "plain")
        if stamps.get("plain") != want_plain or not os.path.exists(dst):
            os.makedirs(os.path.dirname(src), exist_ok=True)
            print("  generating %s: %d rows of %d bytes, destination %s" % (scen, rows, size, kind),
                  flush=True)
            run_checked([gen, src, dst, str(rows), str(size), kind, str(SEED)], self.logs,
                        scen + "-gen")
            stamps = {"plain": want_plain}
        for engine in engines:
            if engine == "plain":
                continue
            tool = self.tools[engine]
            want = want_plain + "/" + self.tool_stamp(tool)
            esrc, edst = self.files(scen, engine)
            if stamps.get(engine) == want and os.path.exists(edst):
                continue
            os.makedirs(os.path.dirname(esrc), exist_ok=True)
            print("  encrypting %s for %s" % (scen, engine), flush=True)
            for p, e in ((src, esrc), (dst, edst)):
                run_checked([tool, "--encrypt", p, e], self.logs, "%s-%s-enc" % (scen, engine))
                with open(e, "rb") as f:
                    if f.read(16) == b"SQLite format 3\x00":
                        raise BenchError("%s wrote a plain file: is the codec built in?" % tool)
            stamps[engine] = want
        with open(stamp_path, "w") as f:
            json.dump(stamps, f)

    def digest(self, engine, path):
        _, out = run_checked([self.tools[engine], "--digest", path], self.logs, "digest")
        return out.strip()

    # ---- the machine -------------------------------------------------------------------
    def machine(self):
        """Cores, CPU model and the cost of one small pread and pwrite here, measured now."""
        info = {"cores": os.cpu_count(), "usable_cores": len(os.sched_getaffinity(0)),
                "cpu": "unknown", "kernel": os.uname().release, "load": os.getloadavg()}
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        info["cpu"] = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        probe = os.path.join(self.bin, "sync_machine_probe")
        if os.path.exists(probe):
            _, out = run_checked([probe, self.work], self.logs, "machine-probe")
            info.update({k: int(v) for k, v in (w.split("=") for w in out.split())})
        return info

    @staticmethod
    def machine_text(m):
        lines = ["machine: %d cores (%d usable), %s, Linux %s, load %.1f %.1f %.1f" % (
            m["cores"], m["usable_cores"], m["cpu"], m["kernel"], *m["load"])]
        if "pread_ns" in m:
            lines.append("  one 4 KiB pread %d ns, one 4 KiB pwrite %d ns (medians of 10 000 "
                         "calls through SQLite's unix VFS, page cache, less %d ns of clock)"
                         % (m["pread_ns"], m["pwrite_ns"], m["clock_ns"]))
        lines.append("peers: crash-safe (rollback journal, synchronous FULL): %s; journal-less "
                     "(journal_mode OFF, synchronous OFF): %s" % (
                         ", ".join(CRASH_SAFE_PEERS), ", ".join(JOURNAL_LESS_PEERS)))
        return "\n".join(lines)

    # ---- one timed run ---------------------------------------------------------------
    def variant_argv(self, variant, src, dst, run_dir):
        """The command line of one variant and its environment (None: the bench's own)."""
        engine = ENGINE_OF[variant]
        if variant.startswith("imgsync"):
            env = dict(self.console_env)
            if variant == "imgsync-notrim":
                env["GLIBC_TUNABLES"] = "glibc.malloc.trim_threshold=1073741824"
            return [self.imgsync, src, dst], env
        if variant == "shell":
            return [self.sqlite3, "-bail", dst], None
        if variant == "plain-nojournal":
            return [self.tools[engine], "--no-journal", src, dst], None
        return [self.tools[engine], src, dst], None

    def run_one(self, variant, src, dst, name, watch_lines=False):
        run_dir = os.path.dirname(dst)
        argv, env = self.variant_argv(variant, src, dst, run_dir)
        kw = {"env": env, "watch_lines": watch_lines}
        if variant == "shell":
            script = os.path.join(run_dir, "shell.sql")
            with open(script, "w") as f:
                f.write(SHELL_SCRIPT.format(src=src.replace("'", "''")))
            kw["stdin"] = script
        o, out = run_checked(argv, self.logs, name, **kw)
        if variant.startswith("imgsync"):
            text = out + read(os.path.join(self.logs, name + ".err"))
            if SUCCESS_TEXT not in text:
                raise BenchError("imgsync did not report success (%s): %s" % (name, text[-300:]))
        return o

    def run_variant(self, scen, variant, check, expected):
        engine = ENGINE_OF[variant]
        src, pristine_dst = self.files(scen, engine)
        run_dir = os.path.join(self.work, "run")
        os.makedirs(run_dir, exist_ok=True)
        dst = os.path.join(run_dir, "dst-%s.db" % engine)
        shutil.copyfile(pristine_dst, dst)
        o = self.run_one(variant, src, dst, "%s-%s" % (scen, variant))
        if check:
            got = self.digest(engine, dst)
            if got != expected:
                raise BenchError("%s on %s: destination holds other rows (%s, expected %s)"
                                 % (variant, scen, got, expected))
        os.remove(dst)
        return o

    def table_leaves(self, engine, path):
        """Leaf pages of the image table, or None where SQLite has no dbstat table."""
        try:
            _, out = run_checked([self.tools[engine], "--leaves", path], self.logs, "leaves")
            return int(out.strip())
        except (BenchError, ValueError):
            return None

    # ---- the whole run -----------------------------------------------------------------
    def main(self):
        args = self.args
        variants = [v for v in args.variants.split(",") if v]
        scens = [s for s in args.scenarios.split(",") if s]
        for v in variants:
            if v not in VARIANTS + EXTRA_VARIANTS:
                raise BenchError("unknown variant " + v)
        for s in scens:
            if s not in SCENARIOS or s == LARGE:
                raise BenchError("unknown scenario " + s)
        engines = sorted({ENGINE_OF[v] for v in variants})
        for e in engines:
            if not os.path.exists(self.tools[e]):
                raise BenchError("missing %s (build it first)" % self.tools[e])
        self.machine_info = self.machine()
        print(self.machine_text(self.machine_info), flush=True)
        print("preparing scenario files in %s" % self.work, flush=True)
        self.a10_variants = [v for v in args.a10_variants.split(",") if v]
        for s in scens:
            vs = [v for v in variants if s != "A10" or v in self.a10_variants]
            self.prepare(s, sorted({ENGINE_OF[v] for v in vs}))
        expected = {s: self.digest("plain", self.files(s, "plain")[0]) for s in scens}
        keys = [(s, v) for s in scens for v in variants]
        times, cpus, rss = ({k: [] for k in keys} for _ in range(3))
        io = {k: [] for k in keys}
        total_rounds = args.rounds + 1 if scens else 0
        t_start = time.time()
        for r in range(total_rounds):
            warm = r == 0
            label = "warm-up + checks" if warm else "round %d/%d" % (r, args.rounds)
            print(label, flush=True)
            for s in scens:
                vs = variants
                if s == "A10":
                    # Memory growth only: a short timed series keeps the whole run in minutes.
                    if r > args.a10_rounds:
                        continue
                    vs = [v for v in variants if v in self.a10_variants]
                k = r % len(vs)
                order = vs[k:] + vs[:k]
                for v in order:
                    o = self.run_variant(s, v, warm, expected[s])
                    if warm:
                        print("  %-4s %-15s %7.3f s  rows ok" % (s, v, o.wall), flush=True)
                        continue
                    times[(s, v)].append(o.wall)
                    cpus[(s, v)].append(o.cpu)
                    rss[(s, v)].append(o.rss_kib)
                    io[(s, v)].append(o.io)
        copied = {s: self.image_bytes(s) for s in scens}
        # (A10 has no file of an engine none of its variants uses.)
        sizes = {"%s/%s" % (s, e): os.path.getsize(self.files(s, e)[0])
                 for s in scens for e in engines if os.path.exists(self.files(s, e)[0])}
        leaves = {}
        rerun = [s for s in scens if s in ("D", "E")]
        if rerun and "codec" in engines:
            # D and E share A's source; its leaves set what a re-run must read per row.
            leaves = {e: self.table_leaves(e, self.files(rerun[0], e)[0])
                      for e in ("plain", "codec")}
        results = {"machine": self.machine_info,
                   "times": {"%s/%s" % k: v for k, v in times.items()},
                   "cpu": {"%s/%s" % k: v for k, v in cpus.items()},
                   "rss_kib": {"%s/%s" % k: v for k, v in rss.items()},
                   "io": {"%s/%s" % k: v for k, v in io.items()},
                   "image_bytes": copied, "source_bytes": sizes, "table_leaves": leaves}
        self.save(results)
        if scens:
            print(self.report(scens, variants, times, cpus, rss, io, copied, sizes, leaves))
        if args.large:
            a_rss = max(rss[("A", "imgsync")]) if rss.get(("A", "imgsync")) else None
            results["large"] = self.run_large(a_rss)
            self.save(results)
        print("total bench time %.0f s" % (time.time() - t_start))

    def save(self, results):
        with open(os.path.join(self.work, "results.json"), "w") as f:
            json.dump(results, f, indent=1)

    def image_bytes(self, scen):
        """Image bytes a correct run copies: all rows, the older half for B, none for D, the
        older 1 % for E."""
        rows, size, kind = SCENARIOS[scen]
        older = {"empty": rows, "half_older": rows // 2, "synced": 0,
                 "one_pct_older": max(1, rows // 100)}
        return older[kind] * size

    # ---- the large run -------------------------------------------------------------------
    def run_large(self, a_rss_kib):
        """Into an empty destination, then a re-run with 1 % of rows older at the destination;
        one run of each variant in turn, each destination removed before the next."""
        args = self.args
        rows = args.large_rows
        variants = [v for v in args.large_variants.split(",") if v]
        for v in variants:
            if v not in VARIANTS + EXTRA_VARIANTS or v == "shell":
                raise BenchError("variant %s cannot run the large scenario" % v)
        SCENARIOS[LARGE] = (rows, LARGE_IMAGE_BYTES, "empty")
        engines = sorted({ENGINE_OF[v] for v in variants})
        print("\nlarge run: %d images of %d bytes (%.1f GB of images)" % (
            rows, LARGE_IMAGE_BYTES, rows * LARGE_IMAGE_BYTES / 1e9), flush=True)
        # Every source file and one destination at a time; page overhead and the journal of
        # the re-run fit in the margin.
        per_file = int(rows * LARGE_IMAGE_BYTES * 1.12)
        stamp_path = os.path.join(self.work, LARGE, "stamp.json")
        stamps = json.loads(read(stamp_path)) if os.path.exists(stamp_path) else {}
        same_rows = stamps.get("plain", "").startswith("%d/" % rows) and not args.regenerate
        missing = [e for e in engines
                   if not (same_rows and e in stamps and os.path.exists(self.files(LARGE, e)[0]))]
        need = per_file * (len(missing) + 1) + (1 << 30)
        free = shutil.disk_usage(self.work).free
        if free < need:
            print("large run SKIPPED: it needs about %.1f GB free in %s (%d source file(s) to "
                  "make, one destination at a time), and %.1f GB are free" % (
                      need / 1e9, self.work, len(missing), free / 1e9), flush=True)
            return {"skipped": True, "need_bytes": need, "free_bytes": free}
        print("  space: about %.1f GB needed, %.1f GB free" % (need / 1e9, free / 1e9),
              flush=True)
        self.prepare(LARGE, engines)
        expected = self.digest("plain", self.files(LARGE, "plain")[0])
        run_dir = os.path.join(self.work, "run")
        os.makedirs(run_dir, exist_ok=True)
        out = {}
        for v in variants:
            engine = ENGINE_OF[v]
            src, pristine_dst = self.files(LARGE, engine)
            dst = os.path.join(run_dir, "dst-%s-large.db" % engine)
            shutil.copyfile(pristine_dst, dst)
            try:
                watch = v.startswith("imgsync")
                first = self.run_one(v, src, dst, "%s-%s-1" % (LARGE, v), watch_lines=watch)
                print("  %-15s into empty  %8.1f s" % (v, first.wall), flush=True)
                _, aged = run_checked([self.tools[engine], "--exec", dst, LARGE_AGE_SQL],
                                      self.logs, "%s-%s-age" % (LARGE, v))
                second = self.run_one(v, src, dst, "%s-%s-2" % (LARGE, v), watch_lines=watch)
                print("  %-15s re-run 1 %%  %8.1f s (%s)" % (v, second.wall, aged.strip()),
                      flush=True)
                got = self.digest(engine, dst)
                if got != expected:
                    raise BenchError("%s on the large run: destination holds other rows (%s, "
                                     "expected %s)" % (v, got, expected))
            finally:
                os.remove(dst)
            out[v] = {"first": first, "second": second}
        print(self.large_report(rows, out, a_rss_kib))
        return {v: {phase: {"wall": o.wall, "cpu": o.cpu, "rss_kib": o.rss_kib, "io": o.io,
                            "status_lines": len(o.lines)} for phase, o in runs.items()}
                for v, runs in out.items()}

    @staticmethod
    def progress_text(o):
        """What a run showed of its progress: how many status lines, the longest wait between
        two of them, and the last one that counted rows."""
        if not o.lines:
            return "-"
        counted = [t for t in o.lines if t[1].startswith("Processada(")]
        gaps = [b[0] - a[0] for a, b in zip(o.lines, o.lines[1:])]
        return "%d status lines, longest gap %.2f s, last %s" % (
            len(o.lines), max(gaps) if gaps else 0.0, counted[-1][1] if counted else "-")

    def large_report(self, rows, out, a_rss_kib):
        gb = rows * LARGE_IMAGE_BYTES / 1e9
        lines = ["", "large run, %d rows, %.2f GB of images" % (rows, gb),
                 "%-15s %-10s %9s %9s %7s %8s %9s %9s %9s %9s  %s" % (
                     "variant", "phase", "wall s", "CPU s", "s/GB", "RSS MB", "rchar MB",
                     "wchar MB", "disk r MB", "disk w MB", "progress shown")]
        mb = lambda o, k: "%9.1f" % (o.io[k] / 1e6) if k in o.io else "%9s" % "-"
        for v, runs in out.items():
            for phase, o in (("into empty", runs["first"]), ("re-run 1 %", runs["second"])):
                per_gb = "%7.2f" % (o.wall / gb) if phase == "into empty" else "%7s" % "-"
                lines.append("%-15s %-10s %9.2f %9.2f %s %8.1f %s %s %s %s  %s" % (
                    v, phase, o.wall, o.cpu, per_gb, o.rss_kib / 1024.0, mb(o, "rchar"),
                    mb(o, "wchar"), mb(o, "read_bytes"), mb(o, "write_bytes"),
                    self.progress_text(o)))
        lines.append("targets")
        if "imgsync" in out and "plain" in out:
            for what, attr in (("wall", "wall"), ("CPU", "cpu")):
                x = getattr(out["imgsync"]["first"], attr) / getattr(out["plain"]["first"], attr)
                lines.append("  %-32s %6.3f <= 1.00  %s" % (
                    "time/GB imgsync/plain " + what, x, "met" if x <= 1.0 else "MISSED"))
        if "imgsync" in out:
            peak = max(o.rss_kib for o in out["imgsync"].values())
            if a_rss_kib:
                x = peak / a_rss_kib
                lines.append("  %-32s %6.3f <= %.2f  %s" % (
                    "peak RSS imgsync large/A", x, TARGET_RSS_GROWTH,
                    "met" if x <= TARGET_RSS_GROWTH else "MISSED"))
            else:
                lines.append("  peak RSS imgsync large/A: run scenario A in the same command")
        return "\n".join(lines)

    # ---- the tables ---------------------------------------------------------------------
    def report(self, scens, variants, times, cpus, rss, io, copied, sizes, leaves):
        lines = []
        have = set(variants)
        ran = lambda s, v: bool(times.get((s, v)))
        med = lambda s, v: statistics.median(times[(s, v)])
        peak = lambda s, v: max(rss[(s, v)]) / 1024.0

        def io_med(s, v, key):
            xs = [d[key] for d in io[(s, v)] if key in d]
            return statistics.median(xs) if xs else None

        def paired(series, s, a, b):
            return statistics.median(x / y for x, y in zip(series[(s, a)], series[(s, b)]))

        lines.append("")
        lines.append("%-4s %-15s %6s %9s %9s %10s %12s" % (
            "scen", "variant", "rounds", "wall s", "CPU s", "image MB/s", "peak RSS MB"))
        for s in scens:
            for v in variants:
                if ran(s, v):
                    m = med(s, v)
                    rate = "%10.1f" % (copied[s] / m / 1e6) if copied[s] else "%10s" % "-"
                    lines.append("%-4s %-15s %6d %9.3f %9.3f %s %12.1f" % (
                        s, v, len(times[(s, v)]), m, statistics.median(cpus[(s, v)]), rate,
                        peak(s, v)))
        lines.append("")
        lines.append("bytes per run (/proc/PID/io at exit, median of the rounds; disk: what "
                     "reached the block layer)")
        lines.append("%-4s %-15s %10s %10s %8s %8s %10s %10s" % (
            "scen", "variant", "rchar MB", "wchar MB", "reads", "writes", "disk r MB",
            "disk w MB"))
        for s in scens:
            for v in variants:
                if not ran(s, v):
                    continue
                cells = []
                for key, scale, fmt in (("rchar", 1e6, "%10.2f"), ("wchar", 1e6, "%10.2f"),
                                        ("syscr", 1, "%8d"), ("syscw", 1, "%8d"),
                                        ("read_bytes", 1e6, "%10.2f"),
                                        ("write_bytes", 1e6, "%10.2f")):
                    x = io_med(s, v, key)
                    width = int(fmt[1:].split(".")[0].rstrip("d"))
                    cells.append(fmt % (x / scale) if x is not None else "%*s" % (width, "-"))
                lines.append("%-4s %-15s " % (s, v) + " ".join(cells))
        cols = [("imgsync/plain", "imgsync", "plain"),
                ("imgsync/nojournal", "imgsync", "plain-nojournal"),
                ("imgsync/shell", "imgsync", "shell"),
                ("sqlcipher/imgsync", "sqlcipher", "imgsync"),
                ("imgsync/codecloop", "imgsync", "codecloop"),
                ("notrim/imgsync", "imgsync-notrim", "imgsync"),
                ("codecloop/plain", "codecloop", "plain"),
                ("plain/nojournal", "plain", "plain-nojournal"),
                ("shell/plain", "shell", "plain"),
                ("sqlcipher/plain", "sqlcipher", "plain")]
        cols = [c for c in cols if c[1] in have and c[2] in have]
        for title, series in (("wall time", times), ("CPU time (user+sys)", cpus)):
            lines.append("")
            lines.append("median of paired ratios, " + title)
            lines.append("%-4s " % "scen" + " ".join("%18s" % c[0] for c in cols))
            for s in scens:
                cells = [("%18.3f" % paired(series, s, c[1], c[2]))
                         if ran(s, c[1]) and ran(s, c[2]) else "%18s" % "-" for c in cols]
                lines.append("%-4s " % s + " ".join(cells))
        lines.append("")
        if "imgsync" not in have:
            return "\n".join(lines)
        leaf_ratio = None
        if leaves.get("plain") and leaves.get("codec"):
            leaf_ratio = leaves["codec"] / leaves["plain"]
            lines.append("image table leaves of the source of A, D and E: %d encrypted, %d plain: "
                         "ratio %.3f (the goal of D and E's reads)" % (
                leaves["codec"], leaves["plain"], leaf_ratio))
        lines.append("targets")
        verdict = lambda ok: "met" if ok else "MISSED"
        checks = []
        for s in scens:
            if s not in TARGET_VS_PLAIN:
                continue
            if ran(s, "plain") and ran(s, "imgsync"):
                checks.append(("imgsync/plain wall on " + s, paired(times, s, "imgsync", "plain"),
                               "<=", TARGET_VS_PLAIN[s]))
                checks.append(("imgsync/plain CPU on " + s, paired(cpus, s, "imgsync", "plain"),
                               "<=", TARGET_CPU_VS_PLAIN))
            if ran(s, "shell") and ran(s, "imgsync"):
                checks.append(("imgsync/shell wall on " + s, paired(times, s, "imgsync", "shell"),
                               "<=", TARGET_VS_SHELL))
            if ran(s, "sqlcipher") and ran(s, "imgsync"):
                checks.append(("sqlcipher/imgsync wall on " + s,
                               paired(times, s, "sqlcipher", "imgsync"), ">=", 2.0))
                checks.append(("sqlcipher/imgsync CPU on " + s,
                               paired(cpus, s, "sqlcipher", "imgsync"), ">=", 2.0))
            if ran(s, "plain") and ran(s, "imgsync"):
                checks.append(("peak RSS imgsync/plain on " + s,
                               peak(s, "imgsync") / peak(s, "plain"), "<=", TARGET_RSS_VS_PLAIN))
        if ran("A", "imgsync") and io_med("A", "imgsync", "rchar") is not None and \
                "A/codec" in sizes:
            checks.append(("bytes read imgsync/source on A",
                           io_med("A", "imgsync", "rchar") / sizes["A/codec"], "<=",
                           TARGET_READ_VS_SOURCE))
        for s in ("D", "E"):
            if leaf_ratio and s in scens and ran(s, "imgsync") and ran(s, "plain"):
                a, b = io_med(s, "imgsync", "rchar"), io_med(s, "plain", "rchar")
                if a is not None and b:
                    checks.append(("bytes read imgsync/plain on " + s, a / b, "<=", leaf_ratio))
        for title, x, op, limit in checks:
            ok = x <= limit if op == "<=" else x >= limit
            lines.append("  %-32s %6.3f %s %.2f  %s" % (title, x, op, limit, verdict(ok)))
        if "A" in scens and "A10" in scens:
            for v in variants:
                if ran("A10", v) and ran("A", v):
                    x = peak("A10", v) / peak("A", v)
                    tail = ("<= %.2f  %s" % (TARGET_RSS_GROWTH, verdict(x <= TARGET_RSS_GROWTH))
                            if v == "imgsync" else "")
                    lines.append("  %-32s %6.3f %s" % ("RSS(A10)/RSS(A) " + v, x, tail))
        return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="CMake build folder with imgsync and bench/sync")
    p.add_argument("--work", help="folder for scenario files and logs (default BUILD/sync-data)")
    p.add_argument("--rounds", type=int, default=5, help="timed rounds after the warm-up")
    p.add_argument("--scenarios", default=DEFAULT_SCENARIOS,
                   help="comma-separated, of %s; empty for none" % ",".join(SCENARIOS))
    p.add_argument("--variants", default=",".join(VARIANTS))
    p.add_argument("--a10-rounds", type=int, default=3,
                   help="timed rounds of A10 (it only shows memory growth)")
    p.add_argument("--a10-variants", default="imgsync,plain,codecloop",
                   help="variants run on A10")
    p.add_argument("--regenerate", action="store_true", help="rewrite the scenario files")
    p.add_argument("--large", action="store_true",
                   help="then the large run (needs 20-40 GB free; skipped with a message if not)")
    p.add_argument("--large-rows", type=int, default=200000,
                   help="images of 50 KB in the large run (e.g. 2000 to try the script)")
    p.add_argument("--large-variants", default="imgsync,plain", help="variants of the large run")
    args = p.parse_args()
    args.work = args.work or os.path.join(args.build, "sync-data")
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    if args.large_rows < 100:
        p.error("--large-rows must be at least 100 (1 % of them change for the re-run)")
    try:
        Bench(args).main()
    except BenchError as e:
        print("bench_sync: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
