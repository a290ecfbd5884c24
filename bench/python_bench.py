"""Benchmark of the Python module (x64 tree; see docs/internals.md for the command).

(a) process() of 60 s of stereo 48 kHz audio through one plug-in (3BandEQ, then the LSP
compressor), numpy in and out, against (b) the render library's C call on the same audio
in memory (bench/render_call): a/b, target at most 1.10; and against (b') the leanest C
use, quorvstRenderRun between the program's own buffers (one copy each way). Both start the
service and render; ending it is not timed (process() on a new Chain of the plug-in, which
has no earlier service to end). (c) Two plug-ins, each in its own thread, against (d) the
same two one after the other in one thread, pinned the same way: each plug-in's render (the
calling thread, the library's threads it starts and its service, which inherit the calling
thread's processor set) on a processor of its own, in (c) and (d) alike: d/c, target at
least 1.3 on 2 cores. It shows whether two threads render in parallel, so the two do equal
work (two LSP compressors): with unequal ones d/c cannot exceed 1 + the shorter's time over
the longer's however parallel the threads are (3BandEQ with the compressor: about 1.3).
Beside it, (c2) and (d2) unpinned: there one render alone already spreads over both
processors through its pipeline, so two at once gain less.

Every figure comes from one run of this script: fastest of the rounds, the rounds
interleaved, so load on the machine weighs on every figure alike. The script pins itself to
CPUS (default: the first two it may use) before anything starts; the C helper and every
service inherit that set, so both sides run on the same cores. The load average is printed
before and after: figures taken under load are noise.

    /usr/bin/python3 bench/python_bench.py build/x64 [ROUNDS [CPUS]]    # CPUS like 0,1
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

tree = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/x64")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
if len(sys.argv) > 3:
    cpus = {int(c) for c in sys.argv[3].split(",")}
else:
    cpus = set(sorted(os.sched_getaffinity(0))[:2])
os.sched_setaffinity(0, cpus)
load_before = os.getloadavg()
sys.path.insert(0, os.path.join(tree, "python"))
os.environ["PATH"] = os.path.join(tree, "src") + os.pathsep + os.environ.get("PATH", "")

import numpy as np  # noqa: E402

import quorvst  # noqa: E402

RATE, SECONDS = 48000, 60
PLUGINS = ["/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so"]
plugins = [p for p in PLUGINS if os.path.exists(p)]
if not plugins:
    sys.exit("none of the plug-ins is installed: %s" % ", ".join(PLUGINS))

audio = (np.random.default_rng(7).standard_normal((2, RATE * SECONDS)) * 0.2).astype(np.float32)
raw = tempfile.NamedTemporaryFile(suffix=".f32", delete=False)
raw.write(np.ascontiguousarray(audio.T).tobytes())
raw.close()
helper = os.path.join(tree, "bench", "render_call")


def c_call(mode, path):
    out = subprocess.run(
        [helper, mode, raw.name, "2", str(RATE), path], capture_output=True, text=True
    )
    if out.returncode != 0:
        sys.exit("render_call failed: " + out.stderr)
    return float(out.stdout)


def python_call(plugin):
    with quorvst.Chain([plugin]) as chain:
        start = time.perf_counter()
        out = chain.process(audio, RATE)
        elapsed = time.perf_counter() - start
    assert out.shape == audio.shape
    return elapsed


loaded = [quorvst.load_plugin(p) for p in plugins]
# The pair for (c) and (d): two of the heavier plug-in, equal work on each processor.
pair = [quorvst.load_plugin(plugins[-1]) for _ in range(2)]
best = {}


def keep(key, seconds):
    best[key] = min(best.get(key, float("inf")), seconds)


def render_on(plugin, cpu):
    """process() with this thread (and so what the render starts) on cpu, or unpinned."""
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})  # on Linux, the calling thread only
    try:
        plugin.process(audio, RATE)
    finally:
        if cpu is not None:
            os.sched_setaffinity(0, cpus)


def serial(pinned):
    start = time.perf_counter()
    for plugin, cpu in zip(pair, sorted(cpus)):
        render_on(plugin, cpu if pinned else None)
    return time.perf_counter() - start


def parallel(pinned):
    threads = [
        threading.Thread(target=render_on, args=(p, cpu if pinned else None))
        for p, cpu in zip(pair, sorted(cpus))
    ]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


for _ in range(rounds):
    for path, plugin in zip(plugins, loaded):
        keep(("b", path), c_call("buffer", path))
        keep(("b'", path), c_call("run", path))
        keep(("a", path), python_call(plugin))
    if len(cpus) == 2:
        keep("d", serial(True))
        keep("c", parallel(True))
        keep("d2", serial(False))
        keep("c2", parallel(False))

print(
    "%d s of stereo %d Hz audio, fastest of %d rounds, on CPUs %s; load average %.2f before, "
    "%.2f after (of %d CPUs)"
    % (
        SECONDS,
        RATE,
        rounds,
        ",".join(map(str, sorted(cpus))),
        load_before[0],
        os.getloadavg()[0],
        os.cpu_count(),
    )
)
for path in plugins:
    a, b, b1 = best[("a", path)], best[("b", path)], best[("b'", path)]
    print(
        "%s: (a) Python %.3f s  (b) quorvstRenderBuffer %.3f s  a/b %.2f (target <= 1.10)  "
        "(b') quorvstRenderRun between own buffers %.3f s  a/b' %.2f"
        % (os.path.basename(path), a, b, a / b, b1, a / b1)
    )
if len(cpus) == 2:
    c, d = best["c"], best["d"]
    print("two of %s:" % os.path.basename(plugins[-1]))
    print(
        "  each on its own CPU: (c) two threads %.3f s  (d) one after the other "
        "%.3f s  d/c %.2f (target >= 1.30)" % (c, d, d / c)
    )
    c, d = best["c2"], best["d2"]
    print(
        "  unpinned: (c2) two threads %.3f s  (d2) one after the other %.3f s  "
        "d2/c2 %.2f" % (c, d, d / c)
    )
for plugin in loaded + pair:
    plugin.close()
os.unlink(raw.name)
