"""The C interface of libquorvel-core, loaded with ctypes: prototypes and the library search."""

import ctypes
import os

_HERE = os.path.dirname(os.path.abspath(__file__))


class MessageInfo(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("mode", ctypes.c_int32),
        ("first_frame_id", ctypes.c_int32),
        ("last_frame_id", ctypes.c_int32),
        ("fragments", ctypes.c_int32),
        ("conversation", ctypes.c_int32),
        ("app_id", ctypes.c_int32),
        ("time", ctypes.c_double),
        ("reply_to_id", ctypes.c_int32),
        ("opening_frame_id", ctypes.c_int32),
    ]


class SoundInfo(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_int32),
        ("frame_id", ctypes.c_int32),
        ("frame", ctypes.POINTER(ctypes.c_uint8)),
        ("frame_length", ctypes.c_int32),
        ("retransmission", ctypes.c_int32),
        ("conversation", ctypes.c_int32),
    ]


ON_MESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8),
                              ctypes.c_int32, ctypes.POINTER(MessageInfo))
ON_SOUND = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16),
                            ctypes.c_uint32, ctypes.POINTER(SoundInfo))
ON_ERROR = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
ON_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
NOW_MS = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
MESSAGE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8),
                              ctypes.c_int32, ctypes.POINTER(MessageInfo))


class Host(ctypes.Structure):
    _fields_ = [
        ("user", ctypes.c_void_p),
        ("on_message", ON_MESSAGE),
        ("on_sound", ON_SOUND),
        ("on_error", ON_ERROR),
        ("on_log", ON_LOG),
        ("now_ms", NOW_MS),
    ]


class SendOptions(ctypes.Structure):
    _fields_ = [
        ("ack_ms", ctypes.c_int32),
        ("retries", ctypes.c_int32),
        ("repeat", ctypes.c_int32),
        ("close", ctypes.c_int32),
    ]


class EncodeOptions(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_int32),
        ("app_id", ctypes.c_int32),
        ("repeat", ctypes.c_int32),
        ("close", ctypes.c_int32),
        ("use_seed", ctypes.c_int32),
        ("seed", ctypes.c_int64),
        ("force", ctypes.c_int32),
    ]


class DecodeOptions(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_int32),
        ("receiver", ctypes.c_int32),
        ("app_id", ctypes.c_int32),
    ]


def _candidates():
    # QUORVEL_LIBRARY names the library outright (a build tree); otherwise the copy installed
    # inside this package, then the system's.
    named = os.environ.get("QUORVEL_LIBRARY")
    if named:
        return [named]
    found = []
    lib = os.path.join(_HERE, "_lib")
    if os.path.isdir(lib):
        found += sorted(os.path.join(lib, f) for f in os.listdir(lib)
                        if f.startswith("libquorvel-core.so"))
    return found + ["libquorvel-core.so.0.3", "libquorvel-core.so"]


def _load():
    errors = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("quorvel: cannot load the native library libquorvel-core.so ("
                      + "; ".join(errors) + "); set QUORVEL_LIBRARY to its path")


lib = _load()

_P = ctypes.POINTER
_c = ctypes
for name, res, args in [
    ("qv_version", _c.c_char_p, []),
    ("qv_strerror", _c.c_char_p, [_c.c_int]),
    ("qv_engine_new", _c.c_void_p, [_P(Host)]),
    ("qv_engine_free", None, [_c.c_void_p]),
    ("qv_set_mode", _c.c_int, [_c.c_void_p, _c.c_int32]),
    ("qv_set_receiver", _c.c_int, [_c.c_void_p, _c.c_int32]),
    ("qv_set_app_id", _c.c_int, [_c.c_void_p, _c.c_int32]),
    ("qv_set_answer_timeout", _c.c_int, [_c.c_void_p, _c.c_int32]),
    ("qv_set_expected_lengths", _c.c_int, [_c.c_void_p, _c.c_int32, _c.c_int32]),
    ("qv_reset", _c.c_int, [_c.c_void_p]),
    ("qv_send", _c.c_int, [_c.c_void_p, _c.c_char_p, _c.c_int32, _P(SendOptions)]),
    ("qv_feed", _c.c_int, [_c.c_void_p, _P(_c.c_int16), _c.c_int32]),
    ("qv_sound_played", None, [_c.c_void_p]),
    ("qv_encode", _c.c_int, [_c.c_char_p, _c.c_int32, _P(EncodeOptions),
                             _P(_P(_c.c_int16)), _P(_c.c_uint32), _P(_c.c_int32)]),
    ("qv_free", None, [_c.c_void_p]),
    ("qv_decode_int16", _c.c_int, [_P(_c.c_int16), _c.c_int64, _c.c_int32, _P(DecodeOptions),
                                   MESSAGE_FN, _c.c_void_p, _P(_c.c_int32)]),
    ("qv_decode_float", _c.c_int, [_P(_c.c_float), _c.c_int64, _c.c_int32, _P(DecodeOptions),
                                   MESSAGE_FN, _c.c_void_p, _P(_c.c_int32)]),
]:
    f = getattr(lib, name)
    f.restype = res
    f.argtypes = args
