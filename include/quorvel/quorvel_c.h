/*
 * quorvel_c.h: the C interface of the libQuorvel data-over-sound engine, and its one stable
 * binary interface. C99; nothing else needs to be included. Link with -lquorvel-core (the shared
 * library, or the static one with a C++ linker, as it holds C++ code).
 *
 * The engine turns short messages into sound and hears messages in recorded sound. All sound is
 * mono, signed 16-bit PCM at 44100 samples per second (QV_SAMPLE_RATE), except where a function
 * takes a rate.
 *
 * Two ways to use it:
 *  - For the simple jobs, no engine: qv_encode makes the sound of one message, qv_decode_int16 and
 *    qv_decode_float find the messages in a whole recording at any rate.
 *  - For conversations, an engine: qv_engine_new with a qv_host of callbacks; the host feeds it
 *    every recorded block (qv_feed), plays every sound it hands over (on_sound), tells it when a
 *    sound has finished playing (qv_sound_played), and gets the messages it hears (on_message)
 *    and the failures of a conversation (on_error). An engine's timers run on the samples fed to
 *    it: time passes for an engine only while it is fed (44100 samples are one second).
 *
 * Conventions:
 *  - Functions that can fail return QV_OK (0) or a negative QV_ERR_... code; qv_strerror names
 *    it. An error leaves the engine as it was.
 *  - Times are real milliseconds. Lengths are in bytes, counts in samples.
 *  - Pointers passed in are only read during the call; the engine copies what it keeps.
 *    Pointers passed to a callback are valid only during that callback.
 *  - Structs that a caller fills in (qv_host, qv_send_options, qv_encode_options,
 *    qv_decode_options) only ever grow at their end; zero-initialise them ({0}) and set the
 *    fields you need, so that a field added later keeps its default.
 *
 * Threads: the library starts no threads and keeps no global state. One engine must not be used
 * by two threads at the same time (the caller serialises the calls on it); different engines,
 * and the functions without an engine, may run on any threads at once. Callbacks run on the
 * thread of the call that caused them: on_message, on_error and the sounds of answers and
 * retransmissions inside qv_feed, the first sound of a message inside qv_send. A callback may
 * call qv_send and qv_sound_played on its own engine: they run, in order, as soon as the engine
 * call that ran the callback is done with the engine, still inside that call. Any other call on
 * its own engine from a callback returns QV_ERR_BUSY, and qv_engine_free there is deferred to the
 * end of that call.
 */
#ifndef QUORVEL_C_H
#define QUORVEL_C_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "major.minor.patch"; qv_version() gives the one actually linked. */
#define QV_VERSION "0.3.0"
#define QV_VERSION_NUMBER 3000 /* major * 1000000 + minor * 1000 + patch */

#define QV_SAMPLE_RATE 44100

/* Mode bits (qv_set_mode, qv_decode_options.mode); 1 and 2 also name the mode a sound or a
 * message travelled on. */
#define QV_MODE_PULSE 1 /* the default: wavelets at 11 to 20 kHz between two audible sounds */
#define QV_MODE_PHASE 2 /* phase keying of a 13092 Hz carrier */
#define QV_MODE_BOTH 3  /* listen on both; send an opening message in pulse mode */

/* Receiver profiles (qv_set_receiver): which receivers hear the samples. The sounds sent are the
 * same with either. */
#define QV_RECEIVER_ROBUST 1 /* the default: receivers that hold on through noise, echo, drift */
#define QV_RECEIVER_EXACT 2  /* the reference receivers, bit for bit */

/* Status codes of the functions. */
#define QV_OK 0
#define QV_ERR_ARGUMENT (-1)   /* a null pointer, or a value out of its range */
#define QV_ERR_NO_MEMORY (-2)  /* memory ran out */
#define QV_ERR_TOO_LONG (-3)   /* the message does not fit (see qv_send, qv_encode) */
#define QV_ERR_EMPTY (-4)      /* a message of no bytes */
#define QV_ERR_BUSY (-5)       /* called from a callback of the same engine */
#define QV_ERR_UNSENDABLE (-6) /* qv_encode: no receiver of that mode could take this frame */
#define QV_ERR_RATE (-7)       /* a sample rate that cannot be converted */
#define QV_ERR_CALLBACK (-8)   /* qv_decode: the callback asked to stop */

/* Codes that on_error reports: a conversation failed and was reset. */
#define QV_ERROR_EXCEEDED_RETRIES 1 /* "Exceeded retries (n)": no answer to n retransmissions */
#define QV_ERROR_ASK_TIMEOUT 2      /* "Ask Timeout": the peer's next frame did not come */
#define QV_ERROR_INVALID_APP_ID 3   /* "Invalid appId": an opening message for another app id */

/* The largest message: 4096 bytes, 4094 when it opens a conversation (the app id goes first). */
#define QV_MAX_MESSAGE 4094
/* The largest message qv_encode takes, in one frame behind the app id: */
#define QV_MAX_ENCODE_PULSE 231
#define QV_MAX_ENCODE_PHASE 238

/* Message kinds (qv_message_info.kind). */
#define QV_KIND_OPENING 1 /* opens a conversation; carried the sender's app id */
#define QV_KIND_REPLY 2   /* a further message of a conversation */
#define QV_KIND_CLOSING 3 /* the sender closed the conversation with it (it may also open it) */

typedef struct qv_engine qv_engine;

/* What a delivered message is. The engine fills it; fields are only added at the end. */
typedef struct qv_message_info {
  int32_t kind;           /* QV_KIND_... */
  int32_t mode;           /* the mode its last frame came on, QV_MODE_PULSE or QV_MODE_PHASE */
  int32_t first_frame_id; /* identifier (1 to 2040) of its first frame */
  int32_t last_frame_id;  /* of its last frame; equal to the first for a message of one frame */
  int32_t fragments;      /* frames it came in (1 for a message of one frame) */
  int32_t conversation;   /* this engine numbers its conversations 1, 2, 3 ... as they start */
  int32_t app_id;         /* when it opened its conversation: the app id it carried; else -1 */
  double time;            /* seconds of samples fed (or of the recording) when it was complete */
  int32_t reply_to_id;    /* the frame of this engine its first frame answers (0: it opens) */
  /* identifier of the frame that opened the conversation, sent by either side */
  int32_t opening_frame_id;
} qv_message_info;

/* What a sound carries. The frame belongs to the engine, valid during the callback only. */
typedef struct qv_sound_info {
  int32_t mode;           /* QV_MODE_PULSE or QV_MODE_PHASE */
  int32_t frame_id;       /* identifier of the frame it carries */
  const uint8_t* frame;   /* the frame's bytes, as sent */
  int32_t frame_length;   /* 6 to 246 */
  int32_t retransmission; /* 1: the same frame sent again */
  int32_t conversation;   /* as qv_message_info.conversation; 0 outside any conversation */
} qv_sound_info;

/* The host of an engine: its callbacks and a pointer passed back to each. Any callback may be
 * NULL (its events are then dropped). qv_engine_new copies the struct. */
typedef struct qv_host {
  void* user;
  /* A message heard: length bytes (the app id of an opening message taken off). */
  void (*on_message)(void* user, const uint8_t* data, int32_t length, const qv_message_info* info);
  /* A sound to play, count samples at 44100 Hz; copy them before returning. When it has finished
   * playing, call qv_sound_played. */
  void (*on_sound)(void* user, const int16_t* samples, uint32_t count, const qv_sound_info* info);
  /* A conversation failed (code QV_ERROR_...; text as given there) and was reset. */
  void (*on_error)(void* user, int32_t code, const char* text);
  /* The engine's trace lines (NULL: none are made). */
  void (*on_log)(void* user, int32_t level, const char* text);
  /* Wall-clock milliseconds (any origin, wrapping at 2^32) for qv_feed's time budget: each call
   * works on the samples for at most a quarter of the block's duration and keeps the rest for
   * the next. NULL: the budget never runs out, every block is processed in its own call. */
  uint32_t (*now_ms)(void* user);
} qv_host;

/* The version linked, "0.3.0". */
QV_API const char* qv_version(void);
/* A short English text for a status code of the functions ("invalid argument", ...), or for a
 * positive code of on_error; "unknown error" for any other number. Never NULL. */
QV_API const char* qv_strerror(int code);

/* A new engine: pulse mode, robust receivers, app id 0, answer timeout 5000 ms. host may be NULL
 * (no callbacks). NULL when memory runs out. */
QV_API qv_engine* qv_engine_new(const qv_host* host);
/* Frees the engine and all it holds; NULL is allowed. */
QV_API void qv_engine_free(qv_engine* engine);

/* The modes the engine listens on and opens conversations with: QV_MODE_PULSE, QV_MODE_PHASE or
 * QV_MODE_BOTH. Answers in a conversation go out on the mode its opening message came on. */
QV_API int qv_set_mode(qv_engine* engine, int32_t mode_bits);
/* QV_RECEIVER_EXACT or QV_RECEIVER_ROBUST; drops a frame being heard. */
QV_API int qv_set_receiver(qv_engine* engine, int32_t profile);
/* The application id, -32768 to 32767, that opening messages carry and that an opening message
 * must carry to be delivered (on_error QV_ERROR_INVALID_APP_ID otherwise). Default 0. */
QV_API int qv_set_app_id(qv_engine* engine, int32_t app_id);
/* How long, in ms (1 to 2000000000), to wait for the peer's next frame of a conversation before
 * QV_ERROR_ASK_TIMEOUT. Default 5000. Counted in samples fed, from the end of the own sound. */
QV_API int qv_set_answer_timeout(qv_engine* engine, int32_t ms);
/* Which phase-mode frames are collected, by the length byte that starts them (the frame's length:
 * its payload plus 6): from min_length + 8 to max_length + 8. So an opening message of n bytes,
 * which travels behind its 2-byte app id, needs min_length <= n <= max_length. Taken when
 * min_length + 8 > 0 and max_length + 8 <= 240 (QV_ERR_ARGUMENT otherwise); a new engine takes
 * length bytes 9 to 248 (so the 7-byte frames that fetch the fragments of a long message are not
 * heard in phase mode, except while this engine is sending one). */
QV_API int qv_set_expected_lengths(qv_engine* engine, int32_t min_length, int32_t max_length);
/* Ends the conversation: the timer, what is being sent and what is being collected are dropped. */
QV_API int qv_reset(qv_engine* engine);

/* How qv_send sends. NULL options: once, no retransmission, the conversation left open. */
typedef struct qv_send_options {
  /* > 0: ack mode, the last frame sent again every ack_ms ms (1 to 2000000000) until the peer
   * answers, at most retries times, then QV_ERROR_EXCEEDED_RETRIES. 0: no retransmission. */
  int32_t ack_ms;
  int32_t retries;
  /* Without ack: the frame played this many times within one sound (0 to 100; 0 and 1: once). */
  int32_t repeat;
  /* Nonzero: this message closes the conversation. */
  int32_t close;
} qv_send_options;

/* Sends a message of 1 to QV_MAX_MESSAGE bytes (QV_MAX_MESSAGE + 2 within a conversation;
 * QV_ERR_TOO_LONG beyond): it opens a conversation when none is in progress, else answers the
 * peer's last message. Longer than one frame holds, it travels in
 * fragments that the peer fetches one by one (the engine must then be fed while it waits). The
 * first sound comes through on_sound during this call, or, from a callback, after it. */
QV_API int qv_send(qv_engine* engine, const uint8_t* data, int32_t length,
                   const qv_send_options* options);
/* Hands the engine count recorded samples (44100 Hz, any count: a long block is taken in pieces
 * of 1024 samples); count 0 only runs what is due. */
QV_API int qv_feed(qv_engine* engine, const int16_t* samples, int32_t count);
/* The last sound handed to on_sound has finished playing. */
QV_API void qv_sound_played(qv_engine* engine);

/* qv_encode: what sound to make. NULL options: pulse mode, identifier from the clock, app id 0. */
typedef struct qv_encode_options {
  int32_t mode;     /* QV_MODE_PULSE or QV_MODE_PHASE (0: pulse) */
  int32_t app_id;   /* -32768 to 32767 */
  int32_t repeat;   /* the frame played this many times in the sound, 0 to 100 (0, 1: once) */
  int32_t close;    /* nonzero: the message closes its conversation */
  int32_t use_seed; /* nonzero: the frame identifier comes from seed, so the sound repeats */
  int64_t seed;     /* any value; else the identifier comes from the calendar clock */
  int32_t force;    /* nonzero: make a phase-mode sound even when no receiver can take it */
} qv_encode_options;

/* The sound a fresh engine plays for one opening message of 1 to QV_MAX_ENCODE_PULSE (pulse) or
 * QV_MAX_ENCODE_PHASE (phase) bytes. On success *samples points to *count samples at 44100 Hz,
 * to be freed with qv_free, and *frame_id (when not NULL) holds the frame's identifier.
 * QV_ERR_UNSENDABLE: in phase mode, a frame with more than 32 equal bits in a row (5 bytes 0x00
 * or 0xFF) cannot be received; choose pulse mode or force. */
QV_API int qv_encode(const uint8_t* data, int32_t length, const qv_encode_options* options,
                     int16_t** samples, uint32_t* count, int32_t* frame_id);
/* Frees what qv_encode returned; NULL is allowed. */
QV_API void qv_free(void* pointer);

/* Decoding a whole recording: one receiving engine hears it and every opening message it would
 * deliver is reported (the conversation is reset after each, so a recording of many messages
 * gives them all). */
typedef struct qv_decode_options {
  int32_t mode;     /* the modes to listen on (0: QV_MODE_BOTH) */
  int32_t receiver; /* QV_RECEIVER_ROBUST or QV_RECEIVER_EXACT (0: robust) */
  int32_t app_id;   /* only messages for this app id are reported */
} qv_decode_options;

/* Called for each message found; return 0 to go on, nonzero to stop (qv_decode_... then returns
 * QV_ERR_CALLBACK). info->time is where the message was complete, seconds into the recording. */
typedef int (*qv_message_fn)(void* user, const uint8_t* data, int32_t length,
                             const qv_message_info* info);

/* A recording of count samples at rate Hz (1/256 to 256 times 44100), converted to 44100 Hz as
 * the quorvel tool converts it. NULL options: both modes, robust receivers, app id 0. On success
 * *messages (when not NULL) holds how many messages were found. */
QV_API int qv_decode_int16(const int16_t* samples, int64_t count, int32_t rate,
                           const qv_decode_options* options, qv_message_fn on_message, void* user,
                           int32_t* messages);
/* The same for float samples, full scale at -1.0 and 1.0 (clipped beyond; NaN is silence). */
QV_API int qv_decode_float(const float* samples, int64_t count, int32_t rate,
                           const qv_decode_options* options, qv_message_fn on_message, void* user,
                           int32_t* messages);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_C_H */
