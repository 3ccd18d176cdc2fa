"""quorvel: data over sound. Messages to sound and back, over the libquorvel-core C interface.

    import quorvel
    sound = quorvel.encode("hello", mode="pulse")       # numpy int16, 44100 Hz
    for m in quorvel.decode(sound):                     # any rate, int16 or float, any channels
        print(m.time, m.mode, m.text)

quorvel.Engine holds conversations: feed it what the microphone records, play what it hands to
on_sound and call sound_played() when that has finished playing; it delivers what it hears to
on_message. Times are real milliseconds. One engine must not be used by two threads at once.
"""

import ctypes

import numpy as np

from . import _native
from ._native import lib

__all__ = ["Engine", "Message", "QuorvelError", "SAMPLE_RATE", "decode", "encode",
           "__version__"]

__version__ = "0.3.0"
SAMPLE_RATE = 44100

# Before 1.0 every minor version may change the binary interface: only the same one will do.
_linked = lib.qv_version().decode()
if _linked.split(".")[:2] != __version__.split(".")[:2]:
    raise ImportError(f"quorvel {__version__} found the native library of version {_linked} "
                      f"({lib._name}); install the two together")

_MODES = {"pulse": 1, "phase": 2, "both": 3}
_MODE_NAMES = {1: "pulse", 2: "phase", 3: "both"}
_RECEIVERS = {"robust": 1, "exact": 2}
_KINDS = {1: "opening", 2: "reply", 3: "closing"}
_ERR_ARGUMENT = -1


class QuorvelError(RuntimeError):
    """A failure the engine reported by its status code (code: the negative QV_ERR_ number)."""

    def __init__(self, code, what):
        super().__init__(f"{what}: {lib.qv_strerror(code).decode()}")
        self.code = code


def _check(code, what):
    if code == _ERR_ARGUMENT:
        raise ValueError(f"{what}: {lib.qv_strerror(code).decode()}")
    if code != 0:
        raise QuorvelError(code, what)


def _mode(name, allowed):
    if not isinstance(name, str):
        raise TypeError(f"mode must be a str ({', '.join(allowed)}), not {type(name).__name__}")
    if name not in allowed:
        raise ValueError(f"unknown mode {name!r}: use {', '.join(allowed)}")
    return _MODES[name]


def _receiver(name):
    if not isinstance(name, str):
        raise TypeError(f"receiver must be a str (robust, exact), not {type(name).__name__}")
    if name not in _RECEIVERS:
        raise ValueError(f"unknown receiver {name!r}: use robust or exact")
    return _RECEIVERS[name]


def _bytes(data):
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"data must be bytes or str, not {type(data).__name__}")


def _int(value, name, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie between {low} and {high}, not {value}")
    return int(value)


class Message:
    """One message heard: data (bytes), text (str when it is UTF-8, else None), mode ("pulse" or
    "phase"), kind ("opening", "reply" or "closing"), time (seconds into the samples where it
    was complete), frame_ids, fragments, conversation and app_id (None unless an opening)."""

    __slots__ = ("data", "text", "mode", "kind", "time", "frame_ids", "fragments",
                 "conversation", "app_id")

    def __init__(self, data, info):
        self.data = data
        try:
            self.text = data.decode("utf-8")
        except UnicodeDecodeError:
            self.text = None
        self.mode = _MODE_NAMES.get(info.mode, "pulse")
        self.kind = _KINDS.get(info.kind, "opening")
        self.time = info.time
        self.frame_ids = (info.first_frame_id, info.last_frame_id)
        self.fragments = info.fragments
        self.conversation = info.conversation
        self.app_id = None if info.app_id == -1 else info.app_id

    def __repr__(self):
        shown = repr(self.text) if self.text is not None else self.data.hex()
        return f"<Message {self.kind} {self.mode} {self.time:.3f}s {shown}>"


class SoundInfo:
    """What a sound carries: mode, frame_id, frame (bytes), retransmission (bool) and
    conversation (the number of the conversation it belongs to, 0 for none)."""

    __slots__ = ("mode", "frame_id", "frame", "retransmission", "conversation")

    def __init__(self, info):
        self.mode = _MODE_NAMES.get(info.mode, "pulse")
        self.frame_id = info.frame_id
        self.frame = ctypes.string_at(info.frame, info.frame_length)
        self.retransmission = bool(info.retransmission)
        self.conversation = info.conversation


def encode(data, mode="pulse", seed=None, app_id=0, repeat=0, close=False, force=False):
    """The sound (numpy int16, 44100 Hz, mono) of one opening message of 1 to 231 (pulse) or
    238 (phase) bytes. A seed fixes the frame identifier, so the same seed gives the same
    sound; repeat plays the frame that many times in one sound."""
    payload = _bytes(data)
    o = _native.EncodeOptions()
    o.mode = _mode(mode, ("pulse", "phase"))
    o.app_id = _int(app_id, "app_id", -32768, 32767)
    o.repeat = _int(repeat, "repeat", 0, 100)
    o.close = bool(close)
    o.force = bool(force)
    if seed is not None:
        o.use_seed = 1
        o.seed = _int(seed, "seed", -(2**63), 2**63 - 1)
    if not payload:
        raise ValueError("data is empty: there is no message to encode")
    samples = ctypes.POINTER(ctypes.c_int16)()
    count = ctypes.c_uint32()
    frame_id = ctypes.c_int32()
    rc = lib.qv_encode(payload, len(payload), ctypes.byref(o), ctypes.byref(samples),
                       ctypes.byref(count), ctypes.byref(frame_id))
    if rc == -3:
        limit = 231 if o.mode == 1 else 238
        raise ValueError(f"message too long: {len(payload)} bytes; one sound carries at most "
                         f"{limit} bytes in {mode} mode")
    if rc == -6:
        raise ValueError("no phase-mode receiver can take this frame (more than 32 equal bits "
                         "in a row); use pulse mode, or force=True")
    _check(rc, "encode")
    try:
        return np.ctypeslib.as_array(samples, shape=(count.value,)).copy()
    finally:
        lib.qv_free(samples)


def _mono(samples):
    a = np.asarray(samples)
    if a.ndim == 2:
        # (n, channels): the mean of the channels, in floats.
        if a.dtype.kind in "iu":
            a = a.astype(np.float64) / (32768.0 if a.dtype == np.int16 else 1.0)
        if a.dtype.kind != "f":
            raise TypeError(f"samples must be int16 or float, not {a.dtype}")
        a = a.mean(axis=1)
    elif a.ndim != 1:
        raise ValueError(f"samples must be mono (n,) or (n, channels), not of shape {a.shape}")
    if a.dtype == np.int16:
        return np.ascontiguousarray(a)
    if a.dtype.kind == "f":
        return np.ascontiguousarray(a, dtype=np.float32)
    raise TypeError(f"samples must be int16 or float, not {a.dtype}")


def decode(samples, rate=44100, mode="both", receiver="robust", app_id=0):
    """The messages in a whole recording: a list of Message, each opening message that a
    receiving engine with this app id takes. samples: numpy int16 or float (full scale at
    +-1.0), mono (n,) or (n, channels), at rate Hz (172 to 11289600)."""
    a = _mono(samples)
    rate = _int(rate, "rate", 1, 2**31 - 1)
    o = _native.DecodeOptions(_mode(mode, ("pulse", "phase", "both")), _receiver(receiver),
                              _int(app_id, "app_id", -32768, 32767))
    found = []
    raised = []

    def take(user, data, length, info):
        try:
            found.append(Message(ctypes.string_at(data, length), info.contents))
            return 0
        except BaseException as e:  # ctypes would print it and go on; stop and raise it here
            raised.append(e)
            return 1

    fn = _native.MESSAGE_FN(take)
    if a.dtype == np.int16:
        rc = lib.qv_decode_int16(a.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)), a.size, rate,
                                 ctypes.byref(o), fn, None, None)
    else:
        rc = lib.qv_decode_float(a.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), a.size, rate,
                                 ctypes.byref(o), fn, None, None)
    if raised:
        raise raised[0]
    if rc == -7:
        raise ValueError(f"rate {rate} Hz cannot be converted to 44100 Hz (1/256 to 256 times)")
    _check(rc, "decode")
    return found


class Engine:
    """One engine with callbacks: on_message(data: bytes, info: Message), on_sound(samples:
    numpy int16 array, info: SoundInfo), on_error(code: int, text: str). A callback may call
    send() on its engine; the message goes out when the call that ran the callback is done. An
    exception raised in a callback is raised again from that call (feed, send, sound_played)."""

    def __init__(self, on_message=None, on_sound=None, on_error=None):
        for name, f in (("on_message", on_message), ("on_sound", on_sound),
                        ("on_error", on_error)):
            if f is not None and not callable(f):
                raise TypeError(f"{name} must be callable, not {type(f).__name__}")
        self.on_message = on_message
        self.on_sound = on_sound
        self.on_error = on_error
        self._raised = []
        # The C function pointers live as long as the engine.
        self._host = _native.Host(None, _native.ON_MESSAGE(self._message),
                                  _native.ON_SOUND(self._sound), _native.ON_ERROR(self._error),
                                  _native.ON_LOG(0), _native.NOW_MS(0))
        self._handle = lib.qv_engine_new(ctypes.byref(self._host))
        if not self._handle:
            raise MemoryError("quorvel: no memory for an engine")

    # --- callbacks, from C ---
    def _guard(self, f, *args):
        try:
            f(*args)
        except BaseException as e:  # kept, raised again once back in Python's own call
            self._raised.append(e)

    def _message(self, user, data, length, info):
        if self.on_message is not None:
            self._guard(self.on_message, ctypes.string_at(data, length), Message(
                ctypes.string_at(data, length), info.contents))

    def _sound(self, user, samples, count, info):
        if self.on_sound is not None:
            a = np.ctypeslib.as_array(samples, shape=(count,)).copy() if count else \
                np.zeros(0, dtype=np.int16)
            self._guard(self.on_sound, a, SoundInfo(info.contents))

    def _error(self, user, code, text):
        if self.on_error is not None:
            self._guard(self.on_error, int(code), text.decode("utf-8", "replace"))

    def _done(self, rc, what):
        if self._raised:
            first = self._raised[0]
            self._raised.clear()
            raise first
        _check(rc, what)

    def _live(self):
        if not self._handle:
            raise ValueError("this engine has been closed")
        return self._handle

    # --- the engine's calls ---
    def set_mode(self, mode):
        """"pulse", "phase" or "both": what the engine listens on and opens with."""
        self._done(lib.qv_set_mode(self._live(), _mode(mode, ("pulse", "phase", "both"))),
                   "set_mode")

    def set_receiver(self, receiver):
        """"robust" (the default) or "exact"."""
        self._done(lib.qv_set_receiver(self._live(), _receiver(receiver)), "set_receiver")

    def set_app_id(self, app_id):
        """The application id, -32768 to 32767, that opening messages carry and must carry."""
        self._done(lib.qv_set_app_id(self._live(), _int(app_id, "app_id", -32768, 32767)),
                   "set_app_id")

    def set_answer_timeout(self, ms):
        """Milliseconds to wait for the peer's next frame of a conversation (default 5000)."""
        self._done(lib.qv_set_answer_timeout(self._live(), _int(ms, "ms", 1, 2000000000)),
                   "set_answer_timeout")

    def set_expected_lengths(self, min_length, max_length):
        """The phase-mode receiver's length bounds (see qv_set_expected_lengths)."""
        self._done(lib.qv_set_expected_lengths(
            self._live(), _int(min_length, "min_length", -2**31, 2**31 - 1),
            _int(max_length, "max_length", -2**31, 2**31 - 1)), "set_expected_lengths")

    def reset(self):
        """Ends the conversation."""
        self._done(lib.qv_reset(self._live()), "reset")

    def send(self, data, ack_ms=None, retries=3, close=False, repeat=0):
        """Sends a message of 1 to 4094 bytes (bytes or str). ack_ms: retransmit every ack_ms
        ms until answered, at most retries times; repeat: play the frame that many times in one
        sound; close: this message ends the conversation."""
        payload = _bytes(data)
        if not payload:
            raise ValueError("data is empty: there is no message to send")
        if len(payload) > 4094:
            raise ValueError(f"message too long: {len(payload)} bytes, at most 4094")
        o = _native.SendOptions()
        if ack_ms is not None:
            o.ack_ms = _int(ack_ms, "ack_ms", 1, 2000000000)
            o.retries = _int(retries, "retries", 0, 1000)
        o.repeat = _int(repeat, "repeat", 0, 100)
        o.close = bool(close)
        self._done(lib.qv_send(self._live(), payload, len(payload), ctypes.byref(o)), "send")

    def feed(self, samples):
        """Recorded samples, numpy int16 (or anything numpy makes int16 of) at 44100 Hz, mono."""
        a = np.asarray(samples)
        if a.dtype != np.int16:
            if a.dtype.kind == "f":
                raise TypeError("feed takes int16 samples; convert floats with "
                                "(x * 32767).astype(numpy.int16)")
            if a.dtype.kind not in "iu":
                raise TypeError(f"samples must be int16, not {a.dtype}")
            a = a.astype(np.int16)
        if a.ndim != 1:
            raise ValueError(f"samples must be mono (n,), not of shape {a.shape}")
        a = np.ascontiguousarray(a)
        handle = self._live()
        for at in range(0, max(a.size, 1), 1 << 30):
            part = a[at:at + (1 << 30)]
            self._done(lib.qv_feed(handle, part.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)),
                                   part.size), "feed")

    def sound_played(self):
        """The last sound handed to on_sound has finished playing."""
        lib.qv_sound_played(self._live())
        self._done(0, "sound_played")

    def close(self):
        """Frees the engine now (it is freed anyway when garbage collected)."""
        if getattr(self, "_handle", None):
            lib.qv_engine_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()
