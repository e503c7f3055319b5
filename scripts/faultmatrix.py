#!/usr/bin/python3
"""Fault matrix of the headless two-port calibration.

Runs `quellix-asst --selftest ADDR --calibrate` against its own quellix-sim once per cell, each
cell with one fault switched on in the bench, and checks on every cell what must hold whatever
the fault:

  result     exactly one result line, the last line of the output
  status     the exit status says what the result line says (OK 0, PARTIAL 3, FAILED 1)
  stored     "OK" only with a saved, switched-on calibration whose arrays equal the bench's true
             error terms (a PARTIAL that leaves one switched on: the same)
  error      a FAILED result (other than a stop) follows an ERROR line
  link       a link lost before the run's last measurement ends it FAILED, and the first ERROR
             line names the lost link
  module     the module's port states written back once the run has read them
  settings   every recorded setting as found, whether or not the link was lost (the bench takes
             a new connection); correction on only after a success
  time       the run ends by itself within the cell's time limit
  stop       a signal during the run ends it "FAILED — stopped", and the result says what the
             instrument holds once a new calibration was stored ("... stored and not verified;
             correction is off", or "... verified; correction is on")
  settings+  (signal cells) every recorded setting as found, checked against the bench, also
             after OK and FAILED; correction on only after OK (or a stop after the verification
             that says so), off wherever a new calibration was stored but not verified
  sanitizer  no AddressSanitizer/UndefinedBehaviorSanitizer report (an ASan build's binaries)

Kinds of cells (the command lists come from a clean run of each transport first):

  drop-raw, drop-vxi11        the link dropped at every command index
  cut-raw                     a raw-socket peer that closes during every read: half the reply,
                              no line feed, the connection gone
  redrop-raw, redrop-vxi11    the link lost at the verification's last reading, then dropped
                              again at every command of the restore that follows
  silent-raw, silent-vxi11    each query left without a reply, in turn
  module-silent, module-error the module silent on, or answering ERROR to, each command in turn
  module-cut                  each factory table's stream stopping after CUT_ROWS rows (no END)
  module-unplug               the module gone in each table (after CUT_ROWS rows) and at each
                              switching command (the module check then asks: not OK)
  module-table                each table damaged as the module streams it: rows out of order (a
                              one-port table), T11 alone (a through), a range short of the sweep;
                              the next command must not read what is left of it
  garbage                     replies that are not what they claim: NaN, inf, 1e308, huge and
                              negative numbers, descending axes, wrong words
  module-cache                the cell's table cache filled before the checked run: by a module
                              whose port 1 or 2 was re-characterised since (every kind of table
                              of that port stale under one identity), or holding one table alone
                              changed and unconfirmed for longer than the cache trusts a copy, or
                              by two runs at once against two modules of one identity (the
                              second with port 2 re-characterised; its run is checked as well)
  sigint-raw, sigterm-raw, sighup-raw, sigint-vxi11, sigterm-vxi11, sighup-vxi11
                              the signal sent after every command index but the last (the bench
                              holds the next command until the signal is in)

A cell is named KIND@COMMAND#N (the Nth time the run sends COMMAND) or garbage@NAME. Prints one
line per cell and a summary per kind; exits 1 when a cell broke, 2 on a usage or set-up error.

  scripts/faultmatrix.py                      the whole matrix (build/ binaries)
  scripts/faultmatrix.py --sample             the spread sample CTest runs
  scripts/faultmatrix.py --build build-asan   against an ASan build
  scripts/faultmatrix.py --kinds drop-raw --jobs 8 --list
  scripts/faultmatrix.py --part 2/4           every fourth cell of each kind, from the second
  scripts/faultmatrix.py --cell 'drop-raw@:SENS1:CORR:COEF ED,2,2#1' --keep
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import queue
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from testnet import test_block

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SIGNALS = {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM, "sighup": signal.SIGHUP}
SIGNAL_KINDS = ["%s-%s" % (name, transport) for transport in ("raw", "vxi11") for name in SIGNALS]
KINDS = ["drop-raw", "drop-vxi11", "cut-raw", "redrop-raw", "redrop-vxi11", "silent-raw", "silent-vxi11",
         "module-silent", "module-error", "module-cut", "module-unplug", "module-table", "garbage",
         "module-cache"] + SIGNAL_KINDS
# Kinds whose cells wait out one of the run's time-outs (up to the module's 30 s stream wait).
WAITS_OUT = ("silent-raw", "silent-vxi11", "module-silent", "module-cut", "module-unplug")
# First ERROR lines that name a lost link (the run's own texts).
LINK_ERRORS = ("ERROR: the VNA link ", "ERROR: cannot connect", "ERROR: cannot reopen the VNA link",
               "ERROR: the instrument did not answer *IDN?; check the connection")

# Cells CTest runs: the clean runs and a spread over the kinds, each one that must hold: the
# link lost in a measurement, at the save and at its *OPC?; a capture query unanswered on each
# transport; the module's identity unanswered, a standard and the through refused once; an
# axis with NaN, an absurd sweep time, a wrong word for *OPC?; and the cells that broke last
# (an empty first reading over VXI-11, a module state not read or not written back, a trace
# definition naming a port the instrument lacks, the link lost at the port count); a reading cut
# off by the peer (a standard's, the verification's last, a capture query's), the link lost at a channel's sweep, at
# a write of the restore, and again while restoring after a lost verification; the module's through stream cut and the
# module unplugged in it and at the verification's switch, a through table without its
# transmission values and a one-port table short of the sweep.
SAMPLE = [
    "baseline@raw",
    "baseline@vxi11",
    "drop-raw@*IDN?#1",
    "drop-raw@:SENS1:DATA:CORR? S11#3",
    "drop-raw@:SENS1:CORR:COEF:SAVE#1",
    "drop-vxi11@*OPC?#13",
    "silent-raw@:TRIG:SOUR?#1",
    "silent-vxi11@:TRIG:SOUR?#1",
    "module-silent@*IDN?#1",
    "module-error@:PORT 2 SHORT#1",
    "module-error@:PORT 1 THROUGH 2#1",
    "garbage@axis-nan-middle",
    "garbage@sweep-time-1e9",
    "garbage@opc-zero",
    "silent-vxi11@:SENS1:DATA:CORR? S11#1",
    "module-error@:PORT? 4#1",
    "module-error@:PORT 4 SHORT#1",
    "garbage@trace-definition-word",
    "drop-vxi11@SERV:PORT:COUN?#1",
    "module-cache@port-2-recharacterised",
    "module-cache@two-runs-at-once",
    "cut-raw@:SENS1:DATA:CORR? S22#1",
    "cut-raw@:SENS1:DATA:CORR? S21#2",
    "cut-raw@:TRIG:SOUR?#1",
    "drop-vxi11@:SENS1:FREQ:STAR?#1",
    "drop-raw@:TRIG:SCOP ALL#1",
    "redrop-raw@:SENS1:CORR:STAT 0#1",
    "redrop-vxi11@:TRIG:SCOP ALL#1",
    "module-cut@:COEFF:GET? FACTORY P12_THROUGH#1",
    "module-unplug@:COEFF:GET? FACTORY P12_THROUGH#1",
    "module-unplug@:PORT 1 THROUGH 2#2",
    "module-table@P12_THROUGH/one-value",
    "module-table@P2_LOAD/narrow",
    # A signal in the measurements, in the upload before the save, right after the save, in the
    # verification and in the restore.
    "sigint-raw@:SENS1:DATA:CORR? S11#3",
    "sigterm-vxi11@:SENS1:CORR:COEF ED,2,2#1",
    "sighup-raw@:SENS1:CORR:COEF:SAVE#1",
    "sigint-vxi11@:CALC1:PAR1:DEF S21#2",
    "sighup-vxi11@:TRIG:SOUR?#2",
]

# A table stream cut or unplugged after this many of its 1202 rows: half of it came.
CUT_ROWS = 600
# A clean run takes about 7 s; the run's own waits must end it well within this.
DEFAULT_CELL_SECONDS = 150
# Relative error of a stored array against the true term that still counts as equal: a clean
# run stays below 1e-9, a wrong standard or a shifted reply gives 1e-3 and more.
ARRAY_TOLERANCE = 1e-6
# Bench start-up and control-channel answers come within this; sixteen sanitizer builds
# starting at once took over 10 s, and a sanitizer build crowded on a two-CPU quota over 30 s.
BENCH_SECONDS = 90
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "UndefinedBehaviorSanitizer")
# A signal is in (its handler has asked the run to stop) well within this; the bench then lets
# the held command go on.
SIGNAL_SETTLE_SECONDS = 0.1
# How often the harness asks whether the bench holds the command a signal waits for.
HOLD_POLL_SECONDS = 0.02
# The bench's default sweep, for garbage that has to look like an axis or a trace.
POINTS = 201
START_HZ, STOP_HZ = 1e7, 6e9
# The tables of the two-port run, and how long the program trusts a cached copy unconfirmed.
TWO_PORT_TABLES = ["P1_OPEN", "P1_SHORT", "P1_LOAD", "P2_OPEN", "P2_SHORT", "P2_LOAD", "P12_THROUGH"]
CACHE_TRUST_DAYS = 30


def axis_values():
    return [START_HZ + i * (STOP_HZ - START_HZ) / (POINTS - 1) for i in range(POINTS)]


def axis_text(values):
    return ",".join(v if isinstance(v, str) else repr(float(v)) for v in values)


def trace_text(pair, bad_index=None, bad="nan"):
    parts = []
    for i in range(POINTS):
        parts += [bad, bad] if i == bad_index else list(pair)
    return ",".join(parts)


def garbage_cells():
    a = axis_values()
    nan_mid = list(a)
    nan_mid[100] = "nan"
    inf_mid = list(a)
    inf_mid[100] = "inf"
    huge_end = list(a)
    huge_end[-1] = "1e308"
    negative_start = list(a)
    negative_start[0] = "-1e7"
    rules = {
        "axis-nan-middle": ["XAXIS?=>" + axis_text(nan_mid)],
        "axis-inf-middle": ["XAXIS?=>" + axis_text(inf_mid)],
        "axis-descending": ["XAXIS?=>" + axis_text(list(reversed(a)))],
        "axis-1e308-end": ["XAXIS?=>" + axis_text(huge_end)],
        "axis-negative-start": ["XAXIS?=>" + axis_text(negative_start)],
        "s21-nan-point": ["DATA:CORR? S21=>" + trace_text(("0.9", "0.1"), 100)],
        "s21-1e308": ["DATA:CORR? S21=>" + trace_text(("1e308", "0"))],
        "s21-huge-negative": ["DATA:CORR? S21=>" + trace_text(("-1e300", "-1e300"))],
        "s12-inf-point": ["DATA:CORR? S12=>" + trace_text(("0.9", "0.1"), 7, "inf")],
        "sweep-time-1e9": ["SWE:TIME?=>1e9"],
        "sweep-time-nan": ["SWE:TIME?=>nan"],
        "sweep-time-inf": ["SWE:TIME?=>inf"],
        "sweep-time-negative": ["SWE:TIME?=>-5"],
        "points-1e308": ["SWE:POIN?=>1e308"],
        "points-negative": ["SWE:POIN?=>-201"],
        "points-huge": ["SWE:POIN?=>2147483647"],
        "ifbw-nan": ["BAND:RES?=>nan"],
        "start-nan": ["FREQ:STAR?=>nan"],
        "stop-negative": ["FREQ:STOP?=>-6e9"],
        "active-channel-99": ["SERV:CHAN:ACTIVE?=>99"],
        "active-channel-negative": ["SERV:CHAN:ACTIVE?=>-1"],
        "trigger-source-word": ["TRIG:SOUR?=>BANANA"],
        "trigger-scope-word": ["TRIG:SCOP?=>NONSENSE"],
        "continuous-word": ["INIT1:CONT?=>MAYBE"],
        "trace-count-1e308": ["PAR:COUN?=>1e308"],
        "trace-count-negative": ["PAR:COUN?=>-3"],
        "trace-definition-word": ["PAR1:DEF?=>S99"],
        "correction-state-1e3": ["CORR:STAT?=>+1.00000000000E+03"],
        "opc-zero": ["*OPC?=>0"],
    }
    cells = [Cell("garbage", "garbage@" + name, "raw", ["reply=" + r for r in rs]) for name, rs in rules.items()]
    # The bench's own wrong word: "ERROR" to a query.
    cells.append(Cell("garbage", "garbage@points-error-word", "raw", ["error=SWE:POIN?"]))
    return cells


def cache_cells():
    cells = [Cell("module-cache", "module-cache@port-%d-recharacterised" % p, "raw", [], fill=("port", p))
             for p in (1, 2)]
    cells += [Cell("module-cache", "module-cache@%s-changed-unconfirmed" % t, "raw", [], fill=("aged", t))
              for t in TWO_PORT_TABLES]
    cells.append(Cell("module-cache", "module-cache@two-runs-at-once", "raw", [], fill=("two-runs",)))
    return cells


# ---- the table cache's files (the program's cache format, read and written here to age one) ----

def _text_at(data, at):
    n = struct.unpack(">I", data[at:at + 4])[0]
    return data[at + 4:at + 4 + n].decode("utf-8"), at + 4 + n


def cached_tables(cache_home):
    """{table name: path} of every cached table file under the cell's XDG_CACHE_HOME."""
    found = {}
    for folder, _, files in os.walk(cache_home):
        for f in files:
            if f.endswith(".table"):
                path = os.path.join(folder, f)
                with open(path, "rb") as fh:
                    data = fh.read()
                at = 5
                for _ in range(3):
                    name, at = _text_at(data, at)
                found[name] = path
    return found


def age_and_change(path, days):
    """Rewrites a cached table: its confirmation `days` back and its first value moved, so that
    it no longer is what the module streams; the digest made to match again."""
    with open(path, "rb") as f:
        data = f.read()
    body = bytearray(data[:-20])
    at = 5
    for _ in range(4):  # identity, set, name, generation
        _, at = _text_at(body, at)
    confirmed = int((time.time() - days * 86400) * 1000)
    body[at:at + 8] = struct.pack(">Q", confirmed)
    at += 8 + 4  # the row count
    at += 4 + 8  # the first row's value count, its frequency
    value = struct.unpack(">d", bytes(body[at:at + 8]))[0]
    body[at:at + 8] = struct.pack(">d", value + 0.01)
    with open(path, "wb") as f:
        f.write(bytes(body) + hashlib.sha1(bytes(body)).digest())


class Cell:
    def __init__(self, kind, name, transport, faults, decisive=False, fill=None, unplugs=False, sig=None):
        self.kind = kind
        self.name = name
        self.transport = transport
        self.faults = faults
        self.decisive = decisive  # the link drops before the run's outcome is settled
        self.fill = fill          # how the table cache is filled before the checked run
        self.unplugs = unplugs    # the module goes away: its states cannot be written back
        self.signal = sig         # sent once the bench holds the command of its hold-at fault


class Outcome:
    def __init__(self, cell):
        self.cell = cell
        self.broke = []        # (check, detail)
        self.skipped = None    # why the cell could not run
        self.result = ""
        self.status = None
        self.seconds = 0.0

    @property
    def held(self):
        return self.skipped is None and not self.broke


# ---- the bench ---------------------------------------------------------------------------------

class Bench:
    """One quellix-sim with its control channel; stopped by SIGTERM."""

    def __init__(self, sim, address, transport, faults, workdir):
        args = [sim, "--addr", address, "--module-pty", "--portmapper"]
        if transport == "vxi11":
            args.append("--vxi11")
        for f in faults:
            args += ["--fault", f]
        self.stderr = open(os.path.join(workdir, "sim.err"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.stderr)
        self.address = address
        self.ready = self._ready_line()
        self.fields = dict(w.split("=", 1) for w in self.ready.split()[2:] if "=" in w)
        self.sock = None

    def _ready_line(self):
        deadline = time.monotonic() + BENCH_SECONDS
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            r, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
        text = line.decode("latin-1").strip()
        return text if text.startswith("QUELLIX-SIM READY") else ""

    def control(self, command):
        if self.sock is None:
            self.sock = socket.create_connection((self.address, int(self.fields["control"])), BENCH_SECONDS)
            self.sock.settimeout(BENCH_SECONDS)
            self.buffer = b""
        self.sock.sendall(command.encode("latin-1") + b"\n")
        lines = []
        while True:
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    raise OSError("control channel closed")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            text = line.decode("latin-1")
            if text == "OK":
                return lines
            if text.startswith("ERR"):
                raise OSError(command + ": " + text)
            lines.append(text)

    def wait_quiet(self):
        """Until the command log stops growing: a client's last lines may still be in flight."""
        last = None
        for _ in range(20):
            now = self.control("LOG COUNT")
            if now == last:
                return
            last = now
            time.sleep(0.15)

    def stop(self):
        if self.sock:
            self.sock.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


def module_ports(state_lines):
    """The commanded port states of "MODULE STATE?": "1:NONE 2:NONE 3:NONE 4:SHORT"."""
    first = state_lines[0] if state_lines else ""
    return first.split(" temp=")[0].strip()


def without(lines, *keys):
    return [l for l in lines if not any(" " + k + " " in l for k in keys)]


# ---- one cell ----------------------------------------------------------------------------------

def run_cell(cell, args, address, capture=None):
    out = Outcome(cell)
    work = tempfile.mkdtemp(prefix="fm-", dir=args.workdir)
    bench = Bench(args.sim, address, cell.transport, cell.faults, work)
    try:
        if not bench.ready:
            with open(os.path.join(work, "sim.err"), "rb") as f:
                why = f.read().decode("latin-1").strip().splitlines()
            out.skipped = "bench did not start: " + (why[-1] if why else "no ready line")
            return out
        if bench.fields.get("pty", "-") == "-":
            out.skipped = "bench has no module pseudo-terminal"
            return out
        if cell.transport == "vxi11" and bench.fields.get("pmap") != "111":
            out.skipped = "no portmapper on port 111"
            return out
        def broke(check, detail):
            out.broke.append((check, detail))

        if cell.fill and not fill_cache(cell, args, bench, address, work, out):
            return out
        # A module state the run must write back, so that a missing write-back shows.
        bench.control("MODULE SET 4 SHORT")
        settings_before = bench.control("STATE")
        cal_before = bench.control("CAL 1")
        module_before = module_ports(bench.control("MODULE STATE?"))

        started = time.monotonic()
        proc = start_program(args, address, bench, work)
        if cell.signal is not None and not signal_when_held(bench, proc, cell.signal, started + args.cell_seconds):
            out.skipped = "the run ended before the held command: it took another road than the clean run"
        text, errors, ended = finish_program(proc, args, work, "")
        out.seconds = time.monotonic() - started
        out.status = proc.returncode
        bench.wait_quiet()
        lines = text.split("\n")

        if not ended:
            broke("time", "still running after %d s" % args.cell_seconds)
        elif proc.returncode < 0:
            broke("time", "ended by signal %d" % -proc.returncode)

        results = [l for l in lines if l.startswith("result: ")]
        nonempty = [l for l in lines if l.strip()]
        if len(results) != 1 or not nonempty or nonempty[-1] != results[0]:
            broke("result", "%d result lines%s" % (len(results), "" if results else ", last: " + (nonempty[-1] if nonempty else "nothing")))
        out.result = results[-1] if results else ""
        word = out.result.split(" ")[1] if out.result.count(" ") >= 1 else ""
        expected = {"OK": 0, "PARTIAL": 3, "FAILED": 1}.get(word)
        if ended and expected is not None and proc.returncode != expected:
            broke("status", "%s with exit status %s" % (word, proc.returncode))

        enabled = check_stored(bench, word, out.result, broke)

        if cell.decisive and word != "FAILED":
            broke("link", "%s although the link dropped before the run's end" % (word or "no result"))
        first_error = next((l for l in lines if l.startswith("ERROR: ")), "")
        if cell.decisive and word == "FAILED" and not first_error.startswith(LINK_ERRORS):
            broke("link", "first ERROR does not name the lost link: " + (first_error[7:110] or "none"))

        stopped = re.match(r"result: FAILED \S+ stopped(;|$)", out.result) is not None
        if word == "FAILED" and not stopped and not any(l.startswith("ERROR: ") for l in lines):
            broke("error", "FAILED without an ERROR line")

        cal = bench.control("CAL 1") if cell.signal is not None else []
        if cell.signal is not None and not out.skipped:
            why = stop_broken(out.result, stopped, cal_before, cal)
            if why:
                broke("stop", why)

        if cell.unplugs:  # a module that is gone keeps what it was last told
            if word == "OK":
                broke("module", "OK although the module was unplugged")
        elif any(l.startswith("Quellix port states:") for l in lines):
            module_after = module_ports(bench.control("MODULE STATE?"))
            if module_after != module_before:
                broke("module", "module left at %s, found at %s" % (module_after, module_before))

        if cell.signal is not None:
            why = settings_broken(out.result, settings_before, bench.control("STATE"), cal_before, cal)
            if why:
                broke("settings", why)
        else:
            # Lost link or not: the bench takes a new connection, so the run can put it all back.
            after = bench.control("STATE")
            # A saved calibration cannot be unsaved; one stays switched on only after a success.
            in_use = (word == "OK" or (word == "PARTIAL" and enabled)
                      or "a new calibration is stored and verified; correction is on" in out.result)
            keys = ["CORR:TYPE", "CORR:STAT"] if in_use else ["CORR:TYPE"]
            want, got = without(settings_before, *keys), without(after, *keys)
            if want != got:
                diff = [("%s -> %s" % (b, a)) for b, a in zip(want, got) if b != a]
                broke("settings", "; ".join(diff[:4]) if diff else "%d settings before, %d after" % (len(want), len(got)))

        if any(mark in errors for mark in SANITIZER_MARKS):
            first = next(l for l in errors.splitlines() if any(m in l for m in SANITIZER_MARKS))
            broke("sanitizer", first.strip()[:160])

        if capture is not None:
            capture["commands"] = [l.split(" ", 3)[3] for l in bench.control("LOG") if l.count(" ") >= 3]
            capture["module"] = bench.control("MODULE LOG?")
        return out
    except (OSError, ValueError, KeyError) as e:
        out.skipped = "bench: %s" % e
        return out
    finally:
        bench.stop()
        if out.held and not args.keep:
            subprocess.run(["rm", "-rf", work])
        else:
            out.workdir = work


def check_stored(bench, word, result, broke, who=""):
    """"OK" (or a PARTIAL that left a calibration on) only with the true terms stored; whether a
    saved calibration is switched on."""
    cal = bench.control("CAL 1")
    enabled = bool(cal) and "ENABLED 1" in cal[0] and "SAVED 1" in cal[0]
    in_use = "a new calibration is stored and verified; correction is on" in result
    if word == "OK" or (word == "PARTIAL" and enabled) or in_use:
        if not enabled:
            broke("stored", "%s%s but the instrument holds %s" % (who, word, cal[0] if cal else "nothing"))
        else:
            bad = []
            compared = bench.control("COMPARE 1")
            for line in compared:
                w = line.split()
                if len(w) != 4 or w[2] == "mismatch" or not float(w[3]) <= ARRAY_TOLERANCE:
                    bad.append(line)
            # m ports: ED, ES, ER of each and EL, ET, EX of each ordered pair, 3m + 3m(m-1).
            m = re.match(r"result: \w+ \S+ (\d+)-port calibration", result)
            if m and len(compared) != 3 * int(m.group(1)) ** 2:
                bad.append("%d arrays stored" % len(compared))
            if bad:
                broke("stored", "%s%s with arrays unlike the true terms: %s" % (who, word, "; ".join(bad[:3])))
    return enabled


def start_program(args, address, bench, work):
    env = dict(os.environ)
    env.pop("QUELLIX_EXTRA_PORTS", None)
    # Records and cached factory tables stay in the cell: every cell downloads its own tables.
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    env["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    env.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(ROOT, "tests", "lsan.supp"))
    program = [args.asst, "--selftest", address, "--calibrate", "--serial", bench.fields["pty"],
               "--record", os.path.join(work, "records")]
    return subprocess.Popen(program, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def finish_program(proc, args, work, tag):
    """(stdout, stderr, ended by itself); both kept in the cell's folder."""
    try:
        stdout, stderr = proc.communicate(timeout=args.cell_seconds)
        ended = True
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        ended = False
    text = stdout.decode("utf-8", "replace")
    errors = stderr.decode("utf-8", "replace")
    with open(os.path.join(work, tag + "out.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(work, tag + "err.txt"), "w") as f:
        f.write(errors)
    return text, errors, ended


def result_of(text):
    return next((l for l in text.split("\n") if l.startswith("result: ")), "no result line")


def partner_address(address):
    """A second bench's address beside a slot's (slots are .100 and up)."""
    head, last = address.rsplit(".", 1)
    return "%s.%d" % (head, int(last) + 100)


def fill_cache(cell, args, bench, address, work, out):
    """Fills the cell's table cache as `cell.fill` says; False (with the cell broken) when a run
    that fills it does not end OK with the true terms."""
    def broke(check, detail):
        out.broke.append((check, detail))

    how = cell.fill[0]
    if how in ("port", "aged"):
        if how == "port":
            bench.control("MODULE FAULT recharacterised-port=%d" % cell.fill[1])
        text, _, _ = finish_program(start_program(args, address, bench, work), args, work, "fill-")
        bench.control("MODULE FAULT recharacterised-port=0")
        if not result_of(text).startswith("result: OK"):
            broke("result", "the run that fills the cache: " + result_of(text))
            return False
        if how == "aged":
            path = cached_tables(os.path.join(work, "cache")).get(cell.fill[1])
            if not path:
                broke("result", "the run that fills the cache kept no %s" % cell.fill[1])
                return False
            age_and_change(path, CACHE_TRUST_DAYS + 1)
        return True
    # Two modules of one identity, the second's port 2 re-characterised, calibrated at once.
    other_work = os.path.join(work, "second")
    os.makedirs(other_work)
    other = Bench(args.sim, partner_address(address), cell.transport,
                  ["module-recharacterised-port=2"], other_work)
    try:
        if not other.ready or other.fields.get("pty", "-") == "-":
            broke("result", "the second bench did not start")
            return False
        procs = [start_program(args, address, bench, work), start_program(args, other.address, other, work)]
        texts = [finish_program(p, args, work, tag)[0] for p, tag in zip(procs, ("first-", "second-"))]
        for text, b, who in zip(texts, (bench, other), ("first module: ", "second module: ")):
            result = result_of(text)
            if not result.startswith("result: OK"):
                broke("result", who + result)
            check_stored(b, result.split(" ")[1] if result.count(" ") else "", result, broke, who)
        return not out.broke
    finally:
        other.stop()


def signal_when_held(bench, proc, sig, deadline):
    """Sends `sig` once the bench holds the cell's command, then lets the command go on; false
    when the run ended (or the time ran out) before the command came."""
    while time.monotonic() < deadline and proc.poll() is None:
        if bench.control("HOLD?") == ["1"]:
            proc.send_signal(sig)
            time.sleep(SIGNAL_SETTLE_SECONDS)
            bench.control("RELEASE")
            return True
        time.sleep(HOLD_POLL_SECONDS)
    return False


def cal_flags(cal):
    """(saved, enabled) of a "CAL 1" report."""
    first = cal[0] if cal else ""
    return " SAVED 1" in first, " ENABLED 1" in first


def stop_broken(result, stopped, cal_before, cal_after):
    """Why a signalled run's result is not a true stop, or None."""
    if not stopped:
        return "a signal during the run, but %s" % (result or "no result")
    saved_before, _ = cal_flags(cal_before)
    saved, enabled = cal_flags(cal_after)
    if saved_before or not saved:
        return None
    said_on = "correction is on" in result
    said_off = "correction is off" in result
    told = "a new calibration is stored" in result or "a new calibration may be stored" in result
    if not told or not (said_on or said_off):
        return "a new calibration is stored (correction %s) and the result does not say so" % ("on" if enabled else "off")
    if said_on != enabled:
        return "the result says correction is %s, the instrument has it %s" % ("on" if said_on else "off", "on" if enabled else "off")
    return None


def settings_broken(result, before, after, cal_before, cal_after):
    """Why the settings are not as found, or None: every recorded setting as found, the
    correction on only after OK (or a stop after the verification that says so) and off wherever
    a new calibration was stored and not verified."""
    word = result.split(" ")[1] if result.count(" ") >= 1 else ""
    verified = word == "OK" or "a new calibration is stored and verified; correction is on" in result
    saved_before, _ = cal_flags(cal_before)
    saved, enabled = cal_flags(cal_after)
    replaced = saved and not saved_before
    keys = ["CORR:TYPE", "CORR:STAT"] if (word == "OK" or replaced) else ["CORR:TYPE"]
    want, got = without(before, *keys), without(after, *keys)
    if want != got:
        diff = [("%s -> %s" % (b, a)) for b, a in zip(want, got) if b != a]
        return "; ".join(diff[:4]) if diff else "%d settings before, %d after" % (len(want), len(got))
    if word == "OK" and not enabled:
        return "OK with correction off"
    if not verified and replaced and enabled:
        return "%s with a new calibration that is not verified switched on" % (word or "no result")
    return None


# ---- cells from the clean runs -------------------------------------------------------------------

def head(command):
    """Coefficient commands carry whole arrays: their term and indices name them."""
    if ":CORR:COEF " in command:
        return ",".join(command.split(",")[:3])
    return command


def numbered(texts):
    """(index from 1, NAME#N) for every text: N counts the same name up to there."""
    seen = collections.Counter()
    out = []
    for i, t in enumerate(texts, 1):
        h = head(t)
        seen[h] += 1
        out.append((i, "%s#%d" % (h, seen[h])))
    return out


def last_reading(commands):
    """The outcome is settled with the last measurement; after it only the restore follows."""
    return max(i for i, t in enumerate(commands, 1) if ":DATA:CORR?" in t)


def restore_probe(transport, commands):
    """The run lost at its verification's last reading: what its restore then sends (captured)
    numbers the cells that drop the link again at each of those commands."""
    return Cell("redrop-" + transport, "redrop-%s@none" % transport, transport,
                ["cut-at=%d" % last_reading(commands)], decisive=True)


def matrix_cells(baselines, kinds):
    cells = []
    for transport in ("raw", "vxi11"):
        commands = baselines.get(transport, {}).get("commands")
        if commands is None:
            continue
        last = last_reading(commands)
        for i, label in numbered(commands):
            cells.append(Cell("drop-" + transport, "drop-%s@%s" % (transport, label), transport,
                              ["drop-after=%d" % i], decisive=i <= last))
        if transport == "raw":
            for i, label in numbered(commands):
                if "?" in commands[i - 1]:
                    cells.append(Cell("cut-raw", "cut-raw@" + label, "raw", ["cut-at=%d" % i], decisive=i <= last))
        probe = baselines.get(transport, {}).get("restore")
        if probe is not None:
            cells.append(restore_probe(transport, commands))
            # The probe's log counts from the bench's start: its restore follows the cut reading.
            restore = probe[last:]
            for k, label in numbered(restore):
                cells.append(Cell("redrop-" + transport, "redrop-%s@%s" % (transport, label), transport,
                                  ["cut-at=%d" % last, "drop-after=%d" % (last + k)], decisive=True))
        for i, label in numbered(commands):
            if "?" in commands[i - 1]:
                cells.append(Cell("silent-" + transport, "silent-%s@%s" % (transport, label), transport,
                                  ["silence-at=%d" % i]))
    for transport in ("raw", "vxi11"):
        commands = baselines.get(transport, {}).get("commands") or []
        for name, sig in SIGNALS.items():
            kind = "%s-%s" % (name, transport)
            # After command i, while command i + 1 waits: the last command has none after it.
            for i, label in numbered(commands[:-1]):
                cells.append(Cell(kind, "%s@%s" % (kind, label), transport, ["hold-at=%d" % (i + 1)], sig=sig))
    module = baselines.get("raw", {}).get("module") or []
    for kind, fault in (("module-silent", "silent-at"), ("module-error", "error-at")):
        for i, label in numbered(module):
            cells.append(Cell(kind, "%s@%s" % (kind, label), "raw", ["%s=%d" % (fault, i)]))
    tables = []
    for i, label in numbered(module):
        command = module[i - 1]
        if command.upper().startswith(":COEFF:GET?"):
            cells.append(Cell("module-cut", "module-cut@" + label, "raw", ["silent-at=%d/%d" % (i, CUT_ROWS)]))
            cells.append(Cell("module-unplug", "module-unplug@" + label, "raw", ["unplug-at=%d/%d" % (i, CUT_ROWS)],
                              unplugs=True))
            name = command.split()[-1]
            if name not in tables:
                tables.append(name)
        elif command.upper().startswith(":PORT ") and "?" not in command:
            cells.append(Cell("module-unplug", "module-unplug@" + label, "raw", ["unplug-at=%d" % i], unplugs=True))
    for name in tables:
        damage = "one-value" if name.upper().endswith("_THROUGH") else "unordered"
        for kind in (damage, "narrow"):
            cells.append(Cell("module-table", "module-table@%s/%s" % (name, kind), "raw",
                              ["mangle-table=%s/%s" % (name, kind)]))
    cells += garbage_cells()
    cells += cache_cells()
    return [c for c in cells if c.kind in kinds]


# ---- main ----------------------------------------------------------------------------------------

def enter_private_network():
    """Re-runs this script in a network namespace of its own (root): port 111 and the
    addresses are then ours alone. Where none can be made, it runs where it is."""
    if os.environ.get("FAULTMATRIX_NETNS") or os.geteuid() != 0:
        return
    try:
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            return
    except OSError:
        return
    env = dict(os.environ, FAULTMATRIX_NETNS="1")
    script = 'ip link set lo up && exec "$0" "$@"'
    r = subprocess.run(["unshare", "-n", "sh", "-c", script, sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                       env=env)
    sys.exit(r.returncode)


def submit_probes(pool, baselines, in_slot):
    """The restore after a lost verification reading, for the cells that drop it again: one probe
    per transport whose clean run held, each capturing what its restore sends."""
    probes = {}
    for transport in ("raw", "vxi11"):
        if baselines[transport]:
            capture = {}
            probe = restore_probe(transport, baselines[transport]["commands"])
            probes[pool.submit(in_slot, probe, capture)] = (transport, capture, probe)
    return probes


def take_restore(baselines, probe):
    """Keeps what a finished probe's restore sent; False when it captured nothing."""
    transport, capture, _ = probe
    if "commands" not in capture:
        return False
    baselines[transport]["restore"] = capture["commands"]
    return True


def chosen_cells(baselines, kinds, wanted, share=(1, 1)):
    """The cells to run as far as the baselines (and probes) number them, and the wanted names
    that are none of them. Without names, `share` (K, N) keeps every Nth cell of each kind from
    the Kth: a kind's list stays the same once it is numbered, so the restore probes coming in
    later move no cell from one part to another."""
    cells = matrix_cells(baselines, kinds)
    if wanted is None:
        part, parts = share
        kept = []
        for kind in KINDS:
            kept += [c for c in cells if c.kind == kind][part - 1::parts]
        return kept, []
    by_name = {c.name: c for c in matrix_cells(baselines, KINDS)}
    missing = [w for w in wanted if w not in by_name and not w.startswith("baseline@")]
    return [by_name[w] for w in wanted if w in by_name], missing


def main():
    p = argparse.ArgumentParser(description="Fault matrix of the headless two-port calibration.")
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with quellix-sim and quellix-asst")
    p.add_argument("--sim", help="quellix-sim (default: BUILD/sim/quellix-sim)")
    p.add_argument("--asst", help="quellix-asst (default: BUILD/app/quellix-asst)")
    p.add_argument("--kinds", default=",".join(KINDS), help="comma-separated kinds (default: all)")
    p.add_argument("--cell", action="append", dest="cells", help="a cell by name (repeatable; see --list)")
    p.add_argument("--sample", action="store_true", help="the spread sample CTest runs")
    p.add_argument("--part", default="1/1",
                   help="K/N: every Nth cell (of the sample with --sample, else of each kind) from the Kth, "
                        "on addresses of its own; each part runs the clean runs it derives its cells from")
    p.add_argument("--jobs", type=int, default=max(2, min(16, (os.cpu_count() or 2))), help="cells at once")
    p.add_argument("--cell-seconds", type=int, default=DEFAULT_CELL_SECONDS, help="time limit of one run")
    p.add_argument("--subnet", default=test_block(120), help="first three bytes of the cells' addresses")
    p.add_argument("--list", action="store_true", help="list the cells and exit")
    p.add_argument("--keep", action="store_true", help="keep every cell's folder, not only the broken ones'")
    p.add_argument("--workdir", help="where cell folders go (default: a temporary folder)")
    p.add_argument("--no-netns", action="store_true", help="do not move into a network namespace of its own")
    args = p.parse_args()
    try:
        part, parts = (int(x) for x in args.part.split("/"))
        if not 1 <= part <= parts:
            raise ValueError
    except ValueError:
        print("faultmatrix: --part takes K/N with 1 <= K <= N", file=sys.stderr)
        return 2
    sample = SAMPLE[part - 1::parts]

    if not args.no_netns:
        enter_private_network()
    args.sim = args.sim or os.path.join(args.build, "sim", "quellix-sim")
    args.asst = args.asst or os.path.join(args.build, "app", "quellix-asst")
    for exe in (args.sim, args.asst):
        if not os.access(exe, os.X_OK):
            print("faultmatrix: %s not found; build it first" % exe, file=sys.stderr)
            return 2
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        print("faultmatrix: unknown kind %s (kinds: %s)" % (",".join(unknown), ", ".join(KINDS)), file=sys.stderr)
        return 2
    args.workdir = args.workdir or tempfile.mkdtemp(prefix="faultmatrix-")
    os.makedirs(args.workdir, exist_ok=True)

    # Slots: one address per cell running at once; the parts of a sample run side by side.
    slots = queue.Queue()
    for k in range(args.jobs):
        slots.put("%s.%d" % (args.subnet, 100 + (part - 1) * args.jobs + k))

    def in_slot(cell, capture=None):
        address = slots.get()
        try:
            return run_cell(cell, args, address, capture)
        finally:
            slots.put(address)

    baselines = {}
    outcomes = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {}
        for transport in ("raw", "vxi11"):
            baselines[transport] = {}
            cell = Cell("baseline", "baseline@" + transport, transport, [])
            futures[pool.submit(in_slot, cell, baselines[transport])] = transport
        for f in concurrent.futures.as_completed(futures):
            o = f.result()
            transport = futures[f]
            if not o.held:
                baselines[transport] = {}
            outcomes.append(o)

    if not baselines["raw"]:
        for o in outcomes:
            report(o)
        print("faultmatrix: the clean raw-socket run did not hold; no cells can be derived", file=sys.stderr)
        return 1

    wanted_names = sample if args.sample else (args.cells or [])
    wants_probe = any(k.startswith("redrop-") for k in (wanted_names or kinds))
    if args.list:
        if wants_probe:
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                probes = submit_probes(pool, baselines, in_slot)
                for f in concurrent.futures.as_completed(probes):
                    f.result()
                    take_restore(baselines, probes[f])
        cells, missing = chosen_cells(baselines, kinds, wanted_names or None, (part, parts))
        if missing:
            print("faultmatrix: no such cell: %s" % ", ".join(missing), file=sys.stderr)
            return 2
        for c in cells:
            print("%-14s %-48s %s" % (c.kind, c.name, " ".join(c.faults)[:80]))
        return 0

    wanted = wanted_names or None
    if wanted is not None:
        outcomes = [o for o in outcomes if o.cell.name in wanted]
    for o in sorted(outcomes, key=lambda o: o.cell.name):
        report(o)
    # A name that is no cell even before the restore probes are known (those number only the
    # redrop cells) is refused before anything runs.
    _, missing = chosen_cells(baselines, kinds, wanted, (part, parts))
    missing = [m for m in missing if not m.startswith("redrop-")] if wants_probe else missing
    if missing:
        print("faultmatrix: no such cell: %s" % ", ".join(missing), file=sys.stderr)
        return 2

    # One pool for the rest: the restore probes run beside the cells that need none, and the
    # cells a probe numbers go ahead of those still waiting, so no slot idles on a phase.
    todo = collections.deque()
    lock = threading.Lock()
    planned = {o.cell.name for o in outcomes}

    def take_next():
        with lock:
            cell = todo.popleft()
        return in_slot(cell)

    def plan(pool, cells, ahead):
        cells = [c for c in cells if c.name not in planned]
        planned.update(c.name for c in cells)
        # Cells that wait out a time-out go first, so that the run does not end on one started last.
        cells.sort(key=lambda c: c.kind not in WAITS_OUT)
        with lock:
            if ahead:
                todo.extendleft(reversed(cells))
            else:
                todo.extend(cells)
        return {pool.submit(take_next) for _ in cells}

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        probes = submit_probes(pool, baselines, in_slot) if wants_probe else {}
        planned.update(probe.name for _, _, probe in probes.values())
        pending = set(probes) | plan(pool, chosen_cells(baselines, kinds, wanted, (part, parts))[0], False)
        while pending:
            finished, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in finished:
                o = f.result()
                if f in probes:
                    if not take_restore(baselines, probes[f]):
                        continue
                    pending |= plan(pool, chosen_cells(baselines, kinds, wanted, (part, parts))[0], True)
                    if wanted is not None and o.cell.name not in wanted:
                        continue
                report(o)
                outcomes.append(o)

    _, missing = chosen_cells(baselines, kinds, wanted, (part, parts))
    if missing:
        print("faultmatrix: no such cell: %s" % ", ".join(missing), file=sys.stderr)
        return 2
    summarise(outcomes)
    return 1 if any(o.broke for o in outcomes) else 0


def report(o):
    if o.skipped:
        print("SKIP   %-52s %s" % (o.cell.name, o.skipped), flush=True)
    elif o.broke:
        print("BROKE  %-52s %5.1fs %s | %s" % (o.cell.name, o.seconds, o.result[:70],
                                               "; ".join("%s: %s" % b for b in o.broke)), flush=True)
        print("       (output in %s)" % getattr(o, "workdir", "?"), flush=True)
    else:
        print("held   %-52s %5.1fs %s" % (o.cell.name, o.seconds, o.result[:90]), flush=True)


def summarise(outcomes):
    per = collections.OrderedDict()
    for o in outcomes:
        k = per.setdefault(o.cell.kind, collections.Counter())
        k["cells"] += 1
        k["held" if o.held else "skipped" if o.skipped else "broke"] += 1
        for check, _ in o.broke:
            k["check:" + check] += 1
    print()
    print("%-14s %6s %6s %6s %8s  broken checks" % ("kind", "cells", "held", "broke", "skipped"))
    total = collections.Counter()
    for kind, k in per.items():
        checks = ", ".join("%s %d" % (c[6:], n) for c, n in sorted(k.items()) if c.startswith("check:"))
        print("%-14s %6d %6d %6d %8d  %s" % (kind, k["cells"], k["held"], k["broke"], k["skipped"], checks))
        total.update(k)
    print("%-14s %6d %6d %6d %8d" % ("all", total["cells"], total["held"], total["broke"], total["skipped"]))


if __name__ == "__main__":
    sys.exit(main())
