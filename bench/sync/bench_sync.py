#!/usr/bin/env python3
"""Times a sync run side by side with its peers and prints one table.

Variants, each on its own copy of the scenario's files:
  imgsync    the product in console mode on files encrypted by our codec
  plain      the lean copy loop on libsqlite3 over plain copies
  shell      the sqlite3 shell: ATTACH + INSERT ... SELECT ... ON CONFLICT DO UPDATE
  sqlcipher  the lean copy loop on libsqlcipher, raw key, 1024-byte cipher pages
  codecloop  the lean copy loop on our codec (not a peer: it splits the product's cost
             into codec and data-access layer)
  imgsync-notrim  (on request) imgsync with glibc's heap trimming moved out of reach, to
             show what the per-row image allocations cost

Every round runs every variant of every scenario once, in a rotating order; the first
round is a warm-up whose results are checked and not timed. Ratios are medians of the
per-round ratios of the two variants. Standard library only.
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
}
SEED = 20240607
VARIANTS = ["imgsync", "plain", "shell", "sqlcipher", "codecloop"]
EXTRA_VARIANTS = ["imgsync-notrim"]
ENGINE_OF = {"imgsync": "codec", "imgsync-notrim": "codec", "codecloop": "codec", "plain": "plain",
             "shell": "plain", "sqlcipher": "sqlcipher"}
# Ceilings of imgsync against its unencrypted peers, per scenario, and of its peak RSS.
TARGET_VS_PLAIN = {"A": 1.15, "B": 1.15, "C": 1.15}
TARGET_CPU_VS_PLAIN = 1.30
TARGET_VS_SHELL = 1.4
TARGET_RSS_VS_PLAIN = 1.15
TARGET_RSS_GROWTH = 1.05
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


def spawn(argv, env=None, stdin=None, stdout=None, stderr=None):
    """Runs argv to its end; returns (wall s, CPU s, peak RSS in KiB, exit status)."""
    actions = []
    for fd, path, flags in ((0, stdin or os.devnull, os.O_RDONLY),
                            (1, stdout or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
                            (2, stderr or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)):
        actions.append((os.POSIX_SPAWN_OPEN, fd, path, flags, 0o644))
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                         file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - t0
    return (seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss,
            os.waitstatus_to_exitcode(status))


def run_checked(argv, log_dir, name, **kw):
    out, err = os.path.join(log_dir, name + ".out"), os.path.join(log_dir, name + ".err")
    seconds, cpu, rss, code = spawn(argv, stdout=out, stderr=err, **kw)
    if code != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), code, read(err).strip()))
    return (seconds, cpu), rss, read(out)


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
        _, _, out = run_checked([self.tools[engine], "--digest", path], self.logs, "digest")
        return out.strip()

    # ---- one timed run ---------------------------------------------------------------
    def run_variant(self, scen, variant, check, expected):
        engine = ENGINE_OF[variant]
        src, pristine_dst = self.files(scen, engine)
        run_dir = os.path.join(self.work, "run")
        os.makedirs(run_dir, exist_ok=True)
        dst = os.path.join(run_dir, "dst-%s.db" % engine)
        shutil.copyfile(pristine_dst, dst)
        name = "%s-%s" % (scen, variant)
        if variant.startswith("imgsync"):
            env = dict(self.console_env)
            if variant == "imgsync-notrim":
                env["GLIBC_TUNABLES"] = "glibc.malloc.trim_threshold=1073741824"
            seconds, rss, out = run_checked([self.imgsync, src, dst], self.logs, name, env=env)
            text = out + read(os.path.join(self.logs, name + ".err"))
            if SUCCESS_TEXT not in text:
                raise BenchError("imgsync did not report success on %s: %s" % (scen, text[-300:]))
        elif variant == "shell":
            script = os.path.join(run_dir, "shell.sql")
            with open(script, "w") as f:
                f.write(SHELL_SCRIPT.format(src=src.replace("'", "''")))
            seconds, rss, out = run_checked([self.sqlite3, "-bail", dst], self.logs, name,
                                            stdin=script)
        else:
            tool = self.tools[engine]
            seconds, rss, out = run_checked([tool, src, dst], self.logs, name)
        if check:
            got = self.digest(engine, dst)
            if got != expected:
                raise BenchError("%s on %s: destination holds other rows (%s, expected %s)"
                                 % (variant, scen, got, expected))
        os.remove(dst)
        return seconds, rss

    # ---- the whole run -----------------------------------------------------------------
    def main(self):
        args = self.args
        variants = [v for v in args.variants.split(",") if v]
        scens = [s for s in args.scenarios.split(",") if s]
        for v in variants:
            if v not in VARIANTS + EXTRA_VARIANTS:
                raise BenchError("unknown variant " + v)
        for s in scens:
            if s not in SCENARIOS:
                raise BenchError("unknown scenario " + s)
        engines = sorted({ENGINE_OF[v] for v in variants})
        for e in engines:
            if not os.path.exists(self.tools[e]):
                raise BenchError("missing %s (build it first)" % self.tools[e])
        print("preparing scenario files in %s" % self.work, flush=True)
        self.a10_variants = [v for v in args.a10_variants.split(",") if v]
        for s in scens:
            vs = [v for v in variants if s != "A10" or v in self.a10_variants]
            self.prepare(s, sorted({ENGINE_OF[v] for v in vs}))
        expected = {s: self.digest("plain", self.files(s, "plain")[0]) for s in scens}
        times = {(s, v): [] for s in scens for v in variants}
        rss = {(s, v): [] for s in scens for v in variants}
        cpus = {(s, v): [] for s in scens for v in variants}
        total_rounds = args.rounds + 1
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
                    (sec, cpu), kib = self.run_variant(s, v, warm, expected[s])
                    if warm:
                        print("  %-4s %-9s %7.3f s  rows ok" % (s, v, sec), flush=True)
                        continue
                    times[(s, v)].append(sec)
                    cpus[(s, v)].append(cpu)
                    rss[(s, v)].append(kib)
        copied = {s: self.image_bytes(s) for s in scens}
        with open(os.path.join(self.work, "results.json"), "w") as f:
            json.dump({"times": {"%s/%s" % k: v for k, v in times.items()},
                       "cpu": {"%s/%s" % k: v for k, v in cpus.items()},
                       "rss_kib": {"%s/%s" % k: v for k, v in rss.items()},
                       "image_bytes": copied}, f, indent=1)
        print(self.report(scens, variants, times, cpus, rss, copied))
        print("total bench time %.0f s" % (time.time() - t_start))

    def image_bytes(self, scen):
        """Image bytes a correct run copies: all rows, or the older half for B."""
        rows, size, kind = SCENARIOS[scen]
        return rows * size if kind == "empty" else (rows // 2) * size

    def report(self, scens, variants, times, cpus, rss, copied):
        lines = []
        have = set(variants)
        ran = lambda s, v: bool(times.get((s, v)))
        med = lambda s, v: statistics.median(times[(s, v)])
        peak = lambda s, v: max(rss[(s, v)]) / 1024.0

        def paired(series, s, a, b):
            return statistics.median(x / y for x, y in zip(series[(s, a)], series[(s, b)]))

        lines.append("")
        lines.append("%-4s %-14s %6s %9s %9s %10s %12s" % (
            "scen", "variant", "rounds", "wall s", "CPU s", "image MB/s", "peak RSS MB"))
        for s in scens:
            for v in variants:
                if ran(s, v):
                    m = med(s, v)
                    lines.append("%-4s %-14s %6d %9.3f %9.3f %10.1f %12.1f" % (
                        s, v, len(times[(s, v)]), m, statistics.median(cpus[(s, v)]),
                        copied[s] / m / 1e6, peak(s, v)))
        cols = [("imgsync/plain", "imgsync", "plain"),
                ("imgsync/shell", "imgsync", "shell"),
                ("sqlcipher/imgsync", "sqlcipher", "imgsync"),
                ("imgsync/codecloop", "imgsync", "codecloop"),
                ("notrim/imgsync", "imgsync-notrim", "imgsync"),
                ("codecloop/plain", "codecloop", "plain"),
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
    p.add_argument("--scenarios", default="A,B,C,A10")
    p.add_argument("--variants", default=",".join(VARIANTS))
    p.add_argument("--a10-rounds", type=int, default=3,
                   help="timed rounds of A10 (it only shows memory growth)")
    p.add_argument("--a10-variants", default="imgsync,plain,codecloop",
                   help="variants run on A10")
    p.add_argument("--regenerate", action="store_true", help="rewrite the scenario files")
    args = p.parse_args()
    args.work = args.work or os.path.join(args.build, "sync-data")
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    try:
        Bench(args).main()
    except BenchError as e:
        print("bench_sync: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
