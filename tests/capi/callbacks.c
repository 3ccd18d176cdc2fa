/* Strict C99: what a callback may do with its own engine, the status codes of bad arguments, the
 * answer timeout in real milliseconds, and a recording fed whole in one call. */
#include <quorvel/quorvel_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(c)                                                            \
  do {                                                                      \
    if (!(c)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #c); \
      ++failures;                                                           \
    }                                                                       \
  } while (0)

typedef struct state {
  qv_engine* engine;
  int sounds, messages, errors, busy, free_in_callback;
  int32_t error_code;
  double error_time;
  long fed;
} state;

static void on_sound(void* user, const int16_t* samples, uint32_t count,
                     const qv_sound_info* info) {
  state* s = user;
  (void)samples;
  ++s->sounds;
  CHECK(count > 0 && info->frame_length >= 6 && info->frame_id >= 1 && info->frame_id <= 2040);
  /* Played at once: the end is reported from the callback itself. */
  qv_sound_played(s->engine);
}

static void on_message(void* user, const uint8_t* data, int32_t length,
                       const qv_message_info* info) {
  state* s = user;
  (void)data;
  (void)length;
  (void)info;
  ++s->messages;
  s->busy += qv_set_mode(s->engine, QV_MODE_PHASE) == QV_ERR_BUSY;
  s->busy += qv_feed(s->engine, NULL, 0) == QV_ERR_BUSY;
  s->busy += qv_reset(s->engine) == QV_ERR_BUSY;
  if (s->free_in_callback) qv_engine_free(s->engine);
}

static void on_error(void* user, int32_t code, const char* text) {
  state* s = user;
  (void)text;
  ++s->errors;
  s->error_code = code;
  s->error_time = s->fed / (double)QV_SAMPLE_RATE;
}

static qv_engine* engine_for(state* s) {
  qv_host h;
  memset(&h, 0, sizeof h);
  h.user = s;
  h.on_sound = on_sound;
  h.on_message = on_message;
  h.on_error = on_error;
  memset(s, 0, sizeof *s);
  s->engine = qv_engine_new(&h);
  return s->engine;
}

int main(void) {
  static int16_t silence[441]; /* 10 ms */
  const uint8_t hi[] = "hi";
  int16_t *sound = NULL, *recording;
  uint32_t count = 0, i;
  state s;
  long k;

  /* Bad arguments: a status code, never a crash. */
  CHECK(qv_set_mode(NULL, 1) == QV_ERR_ARGUMENT);
  CHECK(qv_send(NULL, hi, 2, NULL) == QV_ERR_ARGUMENT);
  CHECK(qv_encode(hi, 2, NULL, NULL, &count, NULL) == QV_ERR_ARGUMENT);
  CHECK(qv_decode_int16(NULL, 10, 44100, NULL, NULL, NULL, NULL) == QV_ERR_ARGUMENT);
  CHECK(qv_decode_int16(silence, 441, 100, NULL, NULL, NULL, NULL) == QV_ERR_RATE);
  CHECK(strcmp(qv_strerror(QV_ERR_BUSY), "unknown error") != 0);
  CHECK(strcmp(qv_strerror(12345), "unknown error") == 0);
  CHECK(strcmp(qv_version(), QV_VERSION) == 0);
  engine_for(&s);
  CHECK(qv_set_mode(s.engine, 4) == QV_ERR_ARGUMENT);
  CHECK(qv_set_receiver(s.engine, 0) == QV_ERR_ARGUMENT);
  CHECK(qv_set_app_id(s.engine, 40000) == QV_ERR_ARGUMENT);
  CHECK(qv_set_answer_timeout(s.engine, 0) == QV_ERR_ARGUMENT);
  CHECK(qv_set_expected_lengths(s.engine, 0, 240) == QV_ERR_ARGUMENT);
  CHECK(qv_send(s.engine, hi, 0, NULL) == QV_ERR_EMPTY);
  CHECK(qv_send(s.engine, hi, -1, NULL) == QV_ERR_ARGUMENT);
  CHECK(qv_feed(s.engine, NULL, 5) == QV_ERR_ARGUMENT);

  /* The answer timeout counts real milliseconds from the end of the own sound. */
  CHECK(qv_set_answer_timeout(s.engine, 1000) == QV_OK);
  CHECK(qv_send(s.engine, hi, 2, NULL) == QV_OK);
  CHECK(s.sounds == 1);
  for (k = 0; k < 500 && s.errors == 0; ++k, s.fed += 441) qv_feed(s.engine, silence, 441);
  CHECK(s.errors == 1 && s.error_code == QV_ERROR_ASK_TIMEOUT);
  CHECK(s.error_time > 0.95 && s.error_time < 1.1);
  qv_engine_free(s.engine);

  /* A message at the start of 12 s fed in one call (more than the engine's 8 s ring): heard,
   * and the calls its callback makes are refused. */
  recording = calloc(12u * QV_SAMPLE_RATE, sizeof *recording);
  CHECK(qv_encode(hi, 2, NULL, &sound, &count, NULL) == QV_OK);
  for (i = 0; i < count; ++i) recording[i + 1000] = sound[i];
  qv_free(sound);
  engine_for(&s);
  CHECK(qv_feed(s.engine, recording, 12 * QV_SAMPLE_RATE) == QV_OK);
  CHECK(s.messages == 1 && s.busy == 3);
  qv_engine_free(s.engine);

  /* Freed from its own callback: the engine goes when the call is done. */
  engine_for(&s);
  s.free_in_callback = 1;
  CHECK(qv_feed(s.engine, recording, 12 * QV_SAMPLE_RATE) == QV_OK);
  CHECK(s.messages == 1);
  free(recording);
  return failures == 0 ? 0 : 1;
}
