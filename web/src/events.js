// What the module raises during a call, handed to the package's JavaScript (Module.qvwEvent),
// which queues it for the engine or the decode run named by sink. Data is copied out of the
// module's memory here: the pointers are valid only during the call.
mergeInto(LibraryManager.library, {
  qvw_js_message: function (sink, data, length, mode, kind, timeMs, levelDb, frameId) {
    Module.qvwEvent(sink, {
      type: 'message', data: HEAPU8.slice(data, data + length), mode: mode, kind: kind,
      timeMs: timeMs, levelDb: levelDb, frameId: frameId,
    });
  },
  qvw_js_sound: function (sink, samples, count, mode, frameId) {
    Module.qvwEvent(sink, {
      type: 'sound', samples: HEAP16.slice(samples >> 1, (samples >> 1) + count),
      info: { mode: mode === 2 ? 'phase' : 'pulse', rate: 44100, frameId: frameId },
    });
  },
  qvw_js_error: function (sink, code, text) {
    Module.qvwEvent(sink, { type: 'error', code: code, text: UTF8ToString(text) });
  },
});
