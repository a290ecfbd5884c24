"""VST 2 plug-ins from numpy, each in its own process.

Every plug-in runs in its own quorvst64 or quorvst32 service (chosen by the word size of its
file; quorvst32 under qemu-i386 where the kernel cannot run it), so a plug-in that crashes or
hangs raises an exception here instead of taking the interpreter with it.

    import numpy as np, quorvst
    with quorvst.load_plugin("/usr/lib/vst/3BandEQ-vst.so") as eq:
        eq.parameters["Low"] = 0.7
        out = eq.process(audio, 48000)          # audio: (channels, frames) or mono 1-D
"""

import atexit
import os
import re
import threading
import weakref
from collections.abc import Mapping

import numpy as np

from . import _paths
from ._quorvst import Render as _Render

__all__ = [
    "load_plugin",
    "Plugin",
    "Chain",
    "Parameter",
    "PluginError",
    "PluginCrashed",
    "PluginTimeout",
]

# Statuses of the render library.
_USAGE, _INPUT, _PLUGIN, _SETTING, _DIED, _TIMEOUT, _NO_AUDIO = 2, 3, 5, 6, 7, 8, 9


def _find_programs():
    # The serving programs are looked up on PATH; this copy's own programs come after it.
    path = os.environ.get("PATH", "").split(os.pathsep)
    extra = [d for d in _paths.PROGRAM_DIRS if os.path.isdir(d) and d not in path]
    if extra:
        os.environ["PATH"] = os.pathsep.join([p for p in path if p] + extra)


_find_programs()


class PluginError(Exception):
    """A plug-in failed: plugin names it, status is the render library's status."""

    def __init__(self, plugin, status, message):
        super().__init__(plugin, status, message)
        self.plugin = plugin
        self.status = status
        self.message = message

    def __str__(self):
        return self.message


class PluginCrashed(PluginError):
    """The plug-in's process ended mid-run: signal is the signal that killed it, or None
    (then exit_status says how it ended, when known)."""

    def __init__(self, plugin, status, message, signal=None, exit_status=None):
        PluginError.__init__(self, plugin, status, message)
        self.args = (plugin, status, message, signal, exit_status)
        self.signal = signal
        self.exit_status = exit_status


class PluginTimeout(PluginError):
    """The plug-in did not answer within the time-out; its process was killed."""


def _error(render, status, names):
    """The exception for a failed call; names maps a chain index to a plug-in name."""
    message = render.error() if render is not None and not render.closed() else ""
    message = message or "%s" % status
    index = render.failed_plugin() if render is not None and not render.closed() else -1
    plugin = names[index] if 0 <= index < len(names) else (names[0] if len(names) == 1 else None)
    if status == _DIED:
        signal = re.search(r"killed by signal (\d+)", message)
        exit_status = re.search(r"ended with status (\d+)", message)
        return PluginCrashed(
            plugin,
            status,
            message,
            int(signal.group(1)) if signal else None,
            int(exit_status.group(1)) if exit_status else None,
        )
    if status == _TIMEOUT:
        return PluginTimeout(plugin, status, message)
    if status in (_USAGE, _INPUT):
        # A bad argument, or a MIDI file that cannot be played.
        return ValueError(message)
    return PluginError(plugin, status, message)


def _as_audio(audio):
    """(channels, frames) float32 view or copy of audio, and whether it was 1-D."""
    array = np.asarray(audio)
    if array.dtype == np.float64:
        array = array.astype(np.float32)
    elif array.dtype != np.float32:
        raise ValueError("audio must be float32 or float64, not %s" % array.dtype)
    if array.ndim == 1:
        return array[np.newaxis, :], True
    if array.ndim != 2:
        raise ValueError("audio must be shaped (channels, frames) or be 1-D, not %s" % (array.shape,))
    if array.shape[0] < 1 or array.shape[0] > 1024:
        raise ValueError(
            "audio must have 1 to 1024 channels (shaped (channels, frames)), not %d" % array.shape[0]
        )
    return array, False


def _check_rate(sample_rate, block_size):
    if int(sample_rate) != sample_rate or sample_rate < 6000:
        raise ValueError("sample_rate must be a whole number of Hz, at least 6000")
    if int(block_size) != block_size or not 16 <= block_size <= 65536:
        raise ValueError("block_size must be 16 to 65536 frames")


def _in_library_order(ops):
    # The render library applies a program first, then a preset, then the rest as called.
    rank = {"program": 0, "preset": 1}
    ranks = [rank.get(op[0], 2) for op in ops]
    return ranks == sorted(ranks)


def _midi_events(events):
    """(seconds, bytes, sizes) of a list of (seconds, message) pairs."""
    seconds, data, sizes = [], bytearray(), []
    for item in events:
        try:
            when, message = item
            message = bytes(message)
        except (TypeError, ValueError):
            raise ValueError("a MIDI event is a pair (seconds, message bytes), not %r" % (item,))
        seconds.append(float(when))
        data += message
        sizes.append(len(message))
    return seconds, bytes(data), sizes


class _Song:
    """What render() plays, checked before any service starts: the MIDI (a file's path, or
    the events for the library), the frames wanted (None: the song and its tail), the tail and
    the transport."""

    def __init__(self, midi, duration, sample_rate, block_size, tail, tempo, time_signature):
        _check_rate(sample_rate, block_size)
        self.transport = None
        if tempo is not None or time_signature is not None:
            try:
                bpm = float(120.0 if tempo is None else tempo)
                numerator, denominator = (int(x) for x in (time_signature or (4, 4)))
            except (TypeError, ValueError):
                raise ValueError(
                    "tempo is beats per minute and time_signature a pair (numerator, denominator)"
                ) from None
            if not 0 < bpm <= 999:
                raise ValueError("tempo must be above 0 and at most 999 beats per minute")
            if not 1 <= numerator <= 64 or denominator not in (1, 2, 4, 8, 16, 32, 64):
                raise ValueError("time_signature must be like (3, 4): 1 to 64 over a power of 2")
            self.transport = (bpm, numerator, denominator)
        if isinstance(midi, (str, os.PathLike)):
            self.midi = os.path.abspath(os.fspath(midi))
            if not os.path.isfile(self.midi):
                raise FileNotFoundError(self.midi)
        else:
            self.midi = _midi_events(midi)
        self.frames = None
        if duration is not None:
            self.frames = int(round(float(duration) * sample_rate))
            if not self.frames >= 0:
                raise ValueError("duration must be 0 or more seconds, or None")
            tail = 0.0
        elif not tail >= 0:
            raise ValueError("tail must be 0 or more seconds")
        self.tail = float(tail)
        self.rate = int(sample_rate)
        self.block = int(block_size)

    def play(self, engine):
        """Runs the song through the engine started for it; the output up to its end."""
        if self.frames is None:
            song = int(round(engine.render.midi_seconds() * self.rate)) + 1
            out, done = engine.run(None, song + int(round(self.tail * self.rate)) + 1)
        else:
            silence = np.broadcast_to(np.zeros((1, 1), np.float32), (1, self.frames))
            out, done = engine.run(silence, self.frames)
        return out[:, :done]


_live = weakref.WeakSet()


@atexit.register
def _close_all():
    # An exiting interpreter ends every service it started (the services would also end
    # with the process, but not before the interpreter's last words).
    for item in list(_live):
        try:
            item.close()
        except Exception:
            pass


class _Engine:
    """One render handle: the services of a plug-in or a chain, started for a rate (0: for
    queries only) and a channel count."""

    def __init__(
        self,
        plugins,
        names,
        rate,
        channels,
        block,
        timeout,
        tail,
        numbered,
        midi=None,
        transport=None,
    ):
        self.names = names
        self.key = (rate, channels, block)
        self.render = _Render()
        try:
            self._call(self.render.set_naming(numbered))
            self._call(self.render.set_block(block))
            self._call(self.render.set_timeout(timeout))
            self._call(self.render.set_tail(tail, 1.0))
            if isinstance(midi, str):
                self._call(self.render.set_midi_file(midi))
            elif midi is not None:
                self._call(self.render.set_midi_events(*midi))
            if transport is not None:
                self._call(self.render.set_transport(*transport))
            later = []
            for k, plugin in enumerate(plugins):
                self._call(self.render.add_plugin(plugin._path))
                if plugin._plugin_id:
                    self._call(self.render.set_plugin_id(k, plugin._plugin_id))
                # Services for queries only get no engine, so the library applies nothing;
                # nor can its settings calls keep an order other than program, preset, rest.
                if rate == 0 or not _in_library_order(plugin._ops):
                    later.append(k)
                    continue
                for op in plugin._ops:
                    self._call(self._setter(op)(k, *op[1:]))
            self._call(self.render.start(rate, channels))
            for k in later:
                for op in plugins[k]._ops:
                    self._call(self._applier(op)(k, *op[1:]))
        except BaseException:
            self.close()
            raise

    def _setter(self, op):
        r = self.render
        return {
            "program": r.set_program,
            "preset": r.set_preset,
            "state": r.set_chunk,
            "value": r.set_parameter,
        }[op[0]]

    def _applier(self, op):
        r = self.render
        return {
            "program": r.apply_program,
            "preset": r.apply_preset,
            "state": r.apply_chunk,
            "value": r.apply_parameter,
        }[op[0]]

    def _call(self, status):
        if status:
            raise _error(self.render, status, self.names)

    def check(self):
        # A call that answers a value says what went wrong only through error().
        message = self.render.error()
        if message:
            status = _DIED if "signal" in message or "ended" in message else _PLUGIN
            if "did not answer" in message:
                status = _TIMEOUT
            raise _error(self.render, status, self.names)

    def run(self, audio, capacity):
        """audio None: a MIDI song's silence, then its tail."""
        out = np.empty((self.render.output_channels(), capacity), dtype=np.float32)
        done = self.render.run(audio, out)
        if done < 0:
            raise _error(self.render, -done, self.names)
        return out, done

    def close(self):
        if self.render is not None:
            self.render.close()
            self.render = None

    def owned(self):
        return self.render is not None and self.render.owned()


class Parameter:
    """One parameter: index, name and label (of the description document, at most 8
    characters), full_name, unit and property_label (as the plug-in shows them now), value
    (normalised 0 to 1, settable) and text (the display text; setting it takes a value in the
    plug-in's units, "-12 dB", "320ms", or a word the plug-in shows, "FIR")."""

    def __init__(self, plugin, index):
        self._plugin = plugin
        self.index = index

    @property
    def name(self):
        return self._plugin._described()["params"][self.index]

    @property
    def label(self):
        return self._plugin._described()["labels"][self.index]

    @property
    def full_name(self):
        return self._plugin._ask_text("parameter_full_name", self.index)

    @property
    def unit(self):
        return self._plugin._ask_text("parameter_unit", self.index)

    @property
    def property_label(self):
        return self._plugin._ask_text("parameter_property_label", self.index)

    @property
    def value(self):
        return self._plugin._get_value(self.index)

    @value.setter
    def value(self, value):
        self._plugin._set(self.index, value)

    @property
    def text(self):
        return self._plugin._get_text(self.index)

    @text.setter
    def text(self, text):
        self._plugin._set(self.index, str(text))

    def __repr__(self):
        return "<Parameter %d %r = %g (%s %s)>" % (
            self.index,
            self.name,
            self.value,
            self.text,
            self.label,
        )


class Parameters(Mapping):
    """A plug-in's parameters by index and by name: its full names, then its property labels,
    then the description document's names, in each exact before ignoring case. Iterating
    gives the document's names. Setting an item sets a normalised value (a number) or a value
    in the plug-in's units (a str, as Parameter.text)."""

    def __init__(self, plugin):
        self._plugin = plugin

    def _index(self, key):
        names = self._plugin._described()["params"]
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            index = int(key)
            if index < 0:
                index += len(names)
            if not 0 <= index < len(names):
                raise KeyError(key)
            return index
        if not isinstance(key, str):
            raise KeyError(key)
        return self._plugin._find(key)

    def __getitem__(self, key):
        return Parameter(self._plugin, self._index(key))

    def __setitem__(self, key, value):
        self._plugin._set(self._index(key), value)

    def __iter__(self):
        return iter(self._plugin._described()["params"])

    def __len__(self):
        return len(self._plugin._described()["params"])

    def __contains__(self, key):
        try:
            self._index(key)
            return True
        except KeyError:
            return False

    def by_index(self):
        """Every parameter, in index order."""
        return [Parameter(self._plugin, i) for i in range(len(self))]


class Plugin:
    """A plug-in in its own service. Use load_plugin()."""

    def __init__(self, path, plugin_id=0, timeout=10.0):
        self._path = os.fspath(path)
        self._plugin_id = int(plugin_id)
        self._timeout = float(timeout)
        # What a new service is given, in the order applied: ("program", n), ("preset",
        # bytes, path), ("state", form, bytes), ("value", index, v).
        self._ops = []
        self._names = None
        self._engine = None
        self._closed = False
        self._lock = threading.Lock()
        self._start(0, 1, 4096)
        _live.add(self)

    # ---- services ----

    def _start(self, rate, channels, block, tail=0.0, midi=None, transport=None):
        if self._engine is not None:
            if self._engine.owned():
                self._engine.close()
            self._engine = None
        self._engine = _Engine(
            [self], [self._path], rate, channels, block, self._timeout, tail, False, midi, transport
        )
        if midi is not None:
            # Its services answer queries; no process() goes on from a song.
            self._engine.key = None

    def _live_engine(self):
        if self._closed:
            raise ValueError("%s is closed" % self._path)
        if self._engine is None or not self._engine.owned():
            # After a failure, or in a forked child (whose services are the parent's):
            # a service of this process's own.
            self._start(0, 1, 4096)
        return self._engine

    def _guarded(self, body):
        """Runs body(engine) under the plug-in's lock; a failed service is ended."""
        with self._lock:
            engine = self._live_engine()
            try:
                return body(engine)
            except (PluginCrashed, PluginTimeout, KeyboardInterrupt):
                # Nothing is left running; the next call starts a new service.
                if self._engine is not None:
                    self._engine.close()
                    self._engine = None
                raise

    def restart(self):
        """Starts a new service and applies the program, preset, state and parameters again."""
        with self._lock:
            if self._closed:
                raise ValueError("%s is closed" % self._path)
            key = self._engine.key if self._engine is not None else None
            key = key or (0, 1, 4096)
            self._start(*key)

    def close(self):
        """Ends the plug-in's service. Idempotent."""
        with self._lock:
            self._closed = True
            if self._engine is not None:
                self._engine.close()
                self._engine = None
        _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        engine = getattr(self, "_engine", None)
        if engine is not None:
            engine.close()

    def __repr__(self):
        return "<quorvst.Plugin %r>" % self._path

    # ---- identity ----

    @property
    def path(self):
        return self._path

    @property
    def plugin_id(self):
        return self._plugin_id

    @property
    def bits(self):
        """32 or 64: the word size of the plug-in's file."""
        return self._guarded(lambda e: e.render.bits(0))

    def _described(self):
        if self._names is None:

            def describe(engine):
                got = engine.render.describe(0)
                if got is None:
                    engine.check()
                    raise PluginError(self._path, _PLUGIN, "%s cannot be described" % self._path)
                return got

            got = self._guarded(describe)
            text = lambda b: b.decode("utf-8", "replace")
            self._names = {
                "name": text(got["name"]),
                "vendor": text(got["vendor"]),
                "inputs": got["inputs"],
                "outputs": got["outputs"],
                "instrument": got["instrument"],
                "params": [text(b) for b in got["params"]],
                "labels": [text(b) for b in got["labels"]],
                "programs": [text(b) for b in got["programs"]],
            }
        return self._names

    @property
    def name(self):
        """The plug-in's effect name."""
        return self._described()["name"]

    @property
    def vendor(self):
        return self._described()["vendor"]

    @property
    def inputs(self):
        """Audio inputs the plug-in declares."""
        return self._described()["inputs"]

    @property
    def outputs(self):
        return self._described()["outputs"]

    @property
    def is_instrument(self):
        return self._described()["instrument"]

    @property
    def latency(self):
        """The delay the plug-in reports, in frames (some report it only once they run)."""

        def ask(engine):
            delay = engine.render.plugin_delay(0)
            if delay < 0:
                engine.check()
            return max(int(delay), 0)

        return self._guarded(ask)

    # ---- parameters and programs ----

    @property
    def parameters(self):
        return Parameters(self)

    def _get_value(self, index):
        def ask(engine):
            value = engine.render.parameter_value(0, index)
            engine.check()
            return float(value)

        return self._guarded(ask)

    def _find(self, name):
        def ask(engine):
            index = engine.render.find_parameter(0, name) if name.strip() else -1
            if index < 0:
                message = engine.render.error() if name.strip() else ""
                # A service that died or hung says so; anything else is a name not found.
                if any(word in message for word in ("signal", "ended", "did not answer")):
                    engine.check()
                raise KeyError(message or name)
            return index

        return self._guarded(ask)

    def _ask_text(self, call, index):
        def ask(engine):
            text = getattr(engine.render, call)(0, index)
            engine.check()
            return text.decode("utf-8", "replace")

        return self._guarded(ask)

    def _get_text(self, index):
        def ask(engine):
            text = engine.render.parameter_display(0, index)
            engine.check()
            return text.decode("utf-8", "replace")

        return self._guarded(ask)

    def _record(self, op, replaces):
        """Applies op to the live service and keeps it, in the order set, for a new service;
        replaces(old) says which earlier ones it makes moot."""

        def apply(engine):
            engine._call(engine._applier(op)(0, *op[1:]))

        self._guarded(apply)
        self._ops = [old for old in self._ops if not replaces(old)] + [op]

    def _set(self, index, value):
        if isinstance(value, str):
            # Looked up once on the live service; a new service gets the value it found.
            def apply(engine):
                engine._call(engine.render.apply_parameter_text(0, index, value))
                found = engine.render.parameter_value(0, index)
                engine.check()
                return min(max(float(found), 0.0), 1.0)

            value = self._guarded(apply)
            self._ops = [o for o in self._ops if not (o[0] == "value" and o[1] == index)]
            self._ops.append(("value", index, value))
            return
        value = float(value)
        if not 0.0 <= value <= 1.0:
            raise ValueError("a normalised value is 0 to 1, not %r" % value)
        op = ("value", index, value)
        self._record(op, lambda old: old[0] == "value" and old[1] == index)

    @property
    def programs(self):
        """Program names, by index."""
        return list(self._described()["programs"])

    @property
    def program(self):
        """The current program's index; set it by index or by name."""

        def ask(engine):
            current = engine.render.current_program(0)
            if current < 0:
                engine.check()
            return int(current)

        return self._guarded(ask)

    @program.setter
    def program(self, program):
        if isinstance(program, str):
            names = self.programs
            if program not in names:
                raise KeyError(program)
            program = names.index(program)
        program = int(program)
        if program < 0:
            raise ValueError("a program number below 0")
        # A program replaces the values set before it.
        self._record(("program", program), lambda old: old[0] in ("program", "value"))

    # ---- presets and state ----

    def load_preset(self, path):
        """Loads a preset file (.fxp program or .fxb bank, of parameter values or of the
        plug-in's chunk) into the plug-in; a new service gets it again, as it was read here
        (the file may change or go). A bank of values makes its first program current."""
        path = os.path.abspath(os.fspath(path))
        with open(path, "rb") as file:
            data = file.read()
        self._record(("preset", data, path), lambda old: old[0] != "program")

    def save_preset(self, path):
        """Saves the plug-in's settings as a program (.fxp) or a bank (.fxb), by the file
        name's ending: its chunk where it keeps one, else its parameter values."""
        path = os.fspath(path)
        self._guarded(lambda e: e._call(e.render.write_preset(0, path)))

    def get_state(self, program=False):
        """The plug-in's own state (its chunk) as bytes: of the whole bank, or of the current
        program. A plug-in without chunks raises PluginError: its state is its parameters."""

        def ask(engine):
            status, chunk = engine.render.get_chunk(0, 1 if program else 0)
            engine._call(status)
            return chunk

        return self._guarded(ask)

    def set_state(self, state, program=False):
        """Loads state from get_state() (the same program flag) into the plug-in."""
        state = bytes(state)
        form = 1 if program else 0
        # A bank's state replaces every setting before it; a program's, only its values.
        if form == 0:
            moot = lambda old: old[0] != "program"
        else:
            moot = lambda old: old[0] == "value" or (old[0] == "state" and old[1] == 1)
        self._record(("state", form, state), moot)

    @property
    def state(self):
        """get_state() and set_state() of the whole bank."""
        return self.get_state()

    @state.setter
    def state(self, state):
        self.set_state(state)

    # ---- audio ----

    def process(self, audio, sample_rate, block_size=4096, reset=True):
        """Runs audio through the plug-in and returns float32 of the same shape, the
        plug-in's delay removed and no tail (as quorvst-process --tail 0). reset=True starts
        from a fresh plug-in (a new service with the program and parameters set); reset=False
        goes on from the state the last call left, as long as the rate, channels and block
        size are the same. Each call drops the delay from its own front, so with a delaying
        plug-in consecutive calls meet as if that many frames of silence lay between them."""
        array, mono = _as_audio(audio)
        _check_rate(sample_rate, block_size)
        frames = array.shape[1]
        key = (int(sample_rate), array.shape[0], int(block_size))

        def run(engine):
            if reset or engine.key != key:
                self._start(*key)
                engine = self._engine
            out, done = engine.run(array, frames)
            return out[:, :done]

        try:
            out = self._guarded(run)
        except PluginError as error:
            if error.status == _NO_AUDIO and self.is_instrument:
                raise PluginError(
                    self._path,
                    _NO_AUDIO,
                    "%s is an instrument: it takes no audio: give it MIDI through render()"
                    % self._path,
                ) from None
            raise
        return out[0] if mono else out

    def render(
        self, midi, duration, sample_rate, block_size=4096, tail=10.0, tempo=None,
        time_signature=None,
    ):
        """Plays MIDI into an instrument and returns its output, float32 shaped (outputs,
        frames). midi is a Standard MIDI File (path; its tempo map reaches the plug-in) or a
        list of (seconds, message) events, each message one channel message or one whole
        system-exclusive message (bytes or a list of ints). duration is the output's length
        in seconds; None renders as quorvst-process --midi does: up to the last event (a
        file's held notes released there), then the tail that sounds, at most tail seconds.
        tempo (beats per minute, default 120) and time_signature (numerator, denominator,
        default (4, 4)) are what the plug-in's transport says, as quorvst-process --tempo and
        --time-signature; a file's own tempo and signature events win over them. Every render
        starts from a fresh plug-in, with the program, preset, state and parameters set."""
        song = _Song(midi, duration, sample_rate, block_size, tail, tempo, time_signature)

        def run(engine):
            self._start(song.rate, 1, song.block, song.tail, song.midi, song.transport)
            return song.play(self._engine)

        return self._guarded(run)


def load_plugin(path, plugin_id=0, timeout=10.0):
    """Starts a plug-in (file or bundle) in its own service. plugin_id picks a shell's
    sub-plug-in; timeout is the longest wait in seconds for one answer of the plug-in."""
    return Plugin(path, plugin_id, timeout)


class Chain:
    """Plug-ins applied in order, each in a service of its own, pipelined. The plug-ins'
    paths, ids, programs and parameters are taken when a run starts."""

    def __init__(self, plugins, tail=0.0, timeout=10.0):
        self.plugins = list(plugins)
        if not self.plugins or not all(isinstance(p, Plugin) for p in self.plugins):
            raise ValueError("a chain takes one or more quorvst.Plugin")
        if not tail >= 0:
            raise ValueError("tail must be 0 or more seconds")
        self.tail = float(tail)
        self._timeout = float(timeout)
        self._engine = None
        self._lock = threading.Lock()
        _live.add(self)

    def _names(self):
        return [p._path for p in self.plugins]

    def process(self, audio, sample_rate, block_size=4096, reset=True):
        """As Plugin.process, through every plug-in; with a tail the result is longer than
        the input by the tail that sounds (at most tail seconds)."""
        array, mono = _as_audio(audio)
        _check_rate(sample_rate, block_size)
        key = (int(sample_rate), array.shape[0], int(block_size))
        with self._lock:
            if self._engine is not None and not self._engine.owned():
                self._engine.close()
                self._engine = None
            if reset or self._engine is None or self._engine.key != key:
                self.close()
                _live.add(self)
                self._engine = _Engine(
                    self.plugins, self._names(), key[0], key[1], key[2], self._timeout, self.tail, True
                )
            capacity = array.shape[1] + int(round(self.tail * key[0])) + 1
            try:
                out, done = self._engine.run(array, capacity)
            except BaseException:
                self.close()
                raise
        out = out[:, :done]
        return out[0] if mono else out

    def render(
        self, midi, duration, sample_rate, block_size=4096, tail=10.0, tempo=None,
        time_signature=None,
    ):
        """As Plugin.render, through every plug-in: the first plays the MIDI (an instrument),
        the others take its output as from a file (quorvst-process --midi with this chain)."""
        song = _Song(midi, duration, sample_rate, block_size, tail, tempo, time_signature)
        with self._lock:
            self.close()
            _live.add(self)
            try:
                self._engine = _Engine(
                    self.plugins,
                    self._names(),
                    song.rate,
                    1,
                    song.block,
                    self._timeout,
                    song.tail,
                    True,
                    song.midi,
                    song.transport,
                )
                # Its services played a song; no process() goes on from it.
                self._engine.key = None
                return song.play(self._engine)
            except BaseException:
                self.close()
                raise

    def close(self):
        if self._engine is not None:
            self._engine.close()
            self._engine = None
        _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        engine = getattr(self, "_engine", None)
        if engine is not None:
            engine.close()
