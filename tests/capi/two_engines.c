/* Strict C99 against quorvel_c.h alone. Without arguments: two engines carry a 600-byte message
 * through a simulated air in each mode, and the receiver answers from its callback.
 *   two_engines encode TEXT pulse|phase   the sound of TEXT, raw 16-bit PCM on standard output
 *   two_engines decode RATE               the messages in raw 16-bit PCM at RATE on standard input
 */
#include <quorvel/quorvel_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK 1024
#define QUEUE 16

/* One end of the simulated air. The engine's callbacks receive it as user: on_sound appends to the
   queue, which play empties block by block, and on_message keeps the latest message. All zeroes is
   the valid start: nothing queued, nothing received, no reply. */
typedef struct side {
  qv_engine* engine;
  int16_t* sounds[QUEUE]; /* sounds waiting to play, the first one playing */
  uint32_t lengths[QUEUE];
  int queued;
  uint32_t at; /* samples of the first sound played */
  uint8_t got[QV_MAX_MESSAGE];
  int32_t got_length;
  int32_t got_kind, got_fragments, errors;
  /* Null means this side does not answer. Only b gets a reply text, so a's receipt of it ends the
     exchange instead of starting another round. */
  const char* reply;
} side;

static void on_message(void* user, const uint8_t* data, int32_t length,
                       const qv_message_info* info) {
  side* s = user;
  memcpy(s->got, data, (size_t)length);
  s->got_length = length;
  s->got_kind = info->kind;
  s->got_fragments = info->fragments;
  if (s->reply != NULL)
    qv_send(s->engine, (const uint8_t*)s->reply, (int32_t)strlen(s->reply), NULL);
}

static void on_sound(void* user, const int16_t* samples, uint32_t count,
                     const qv_sound_info* info) {
  side* s = user;
  (void)info;
  if (s->queued == QUEUE) return;
  /* The extra byte keeps the request above zero for an empty sound, since malloc(0) may return
     null. */
  s->sounds[s->queued] = malloc(count * sizeof *samples + 1);
  memcpy(s->sounds[s->queued], samples, count * sizeof *samples);
  s->lengths[s->queued++] = count;
}

static void on_error(void* user, int32_t code, const char* text) {
  side* s = user;
  ++s->errors;
  fprintf(stderr, "error %d: %s\n", (int)code, text);
}

/* The next block this side plays (silence when it has nothing); reports a sound's end. */
static void play(side* s, int16_t* block) {
  int i, n = 0;
  memset(block, 0, BLOCK * sizeof *block);
  if (s->queued == 0) return;
  /* Stops at a full block or at the sound's end, whichever comes first. A sound of 2500 samples
     takes 1024, 1024 and 452; the other 572 samples of the third block stay silent, and a
     following sound starts with the next block. */
  for (; n < BLOCK && s->at < s->lengths[0]; ++n) block[n] = s->sounds[0][s->at++];
  if (s->at < s->lengths[0]) return;
  free(s->sounds[0]);
  for (i = 1; i < s->queued; ++i) {
    s->sounds[i - 1] = s->sounds[i];
    s->lengths[i - 1] = s->lengths[i];
  }
  --s->queued;
  s->at = 0;
  /* Comes last, when the queue is shifted and at is 0 again, so a sound the engine hands over from
     inside this call is appended to a consistent queue. */
  qv_sound_played(s->engine);
}

static int conversation(int32_t mode) {
  side a, b;
  uint8_t message[600];
  int16_t from_a[BLOCK], from_b[BLOCK];
  long blocks;
  size_t i;
  qv_host host;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  memset(&host, 0, sizeof host);
  host.on_message = on_message;
  host.on_sound = on_sound;
  host.on_error = on_error;
  host.user = &a;
  a.engine = qv_engine_new(&host);
  host.user = &b;
  b.engine = qv_engine_new(&host);
  b.reply = "got it";
  if (a.engine == NULL || b.engine == NULL) return 1;
  qv_set_mode(a.engine, mode);
  qv_set_mode(b.engine, mode);
  /* 13 is odd, so the bytes run through all 256 values before repeating: a lost, swapped or
     shifted piece shows up in the memcmp, and zero bytes are carried too. */
  for (i = 0; i < sizeof message; ++i) message[i] = (uint8_t)(i * 13 + 1);
  if (qv_send(a.engine, message, (int32_t)sizeof message, NULL) != QV_OK) return 1;
  /* Runs until a holds the reply, or for at most 60 s of simulated sound, so a lost message ends
     in the failure report below rather than an endless loop. */
  for (blocks = 0; blocks < 60L * QV_SAMPLE_RATE / BLOCK && a.got_length == 0; ++blocks) {
    /* Both blocks are taken before either engine is fed, so the two sides hear the same stretch of
       time; an answer queued during feeding is heard from the next pass on. */
    play(&a, from_a);
    play(&b, from_b);
    qv_feed(a.engine, from_b, BLOCK);
    qv_feed(b.engine, from_a, BLOCK);
  }
  qv_engine_free(a.engine);
  qv_engine_free(b.engine);
  while (a.queued > 0) free(a.sounds[--a.queued]);
  while (b.queued > 0) free(b.sounds[--b.queued]);
  if (b.got_length != 600 || memcmp(b.got, message, 600) != 0 || b.got_kind != QV_KIND_OPENING ||
      b.got_fragments < 3 || a.got_length != 6 || memcmp(a.got, "got it", 6) != 0 ||
      a.got_kind != QV_KIND_REPLY || a.errors + b.errors != 0) {
    fprintf(stderr, "mode %d: B got %d bytes in %d frames, A got %d bytes\n", (int)mode,
            (int)b.got_length, (int)b.got_fragments, (int)a.got_length);
    return 1;
  }
  printf("mode %d: 600 bytes in %d frames, and the reply, in %.1f s\n", (int)mode,
         (int)b.got_fragments, blocks * (double)BLOCK / QV_SAMPLE_RATE);
  return 0;
}

static int print_message(void* user, const uint8_t* data, int32_t length,
                         const qv_message_info* info) {
  (void)user;
  printf("%.3f %s %.*s\n", info->time, info->mode == QV_MODE_PHASE ? "phase" : "pulse", (int)length,
         (const char*)data);
  return 0;
}

int main(int argc, char** argv) {
  int rc;
  if (argc == 4 && strcmp(argv[1], "encode") == 0) {
    qv_encode_options o;
    int16_t* sound;
    uint32_t count;
    memset(&o, 0, sizeof o);
    o.mode = strcmp(argv[3], "phase") == 0 ? QV_MODE_PHASE : QV_MODE_PULSE;
    rc = qv_encode((const uint8_t*)argv[2], (int32_t)strlen(argv[2]), &o, &sound, &count, NULL);
    if (rc != QV_OK) return fprintf(stderr, "encode: %s\n", qv_strerror(rc)), 1;
    fwrite(sound, sizeof *sound, count, stdout);
    qv_free(sound);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "decode") == 0) {
    size_t n = 0, room = 1 << 16, got;
    int16_t* pcm = malloc(room * sizeof *pcm);
    int32_t found = 0;
    /* The buffer doubles as soon as it is full, 65536 to 131072 samples at first, because a read
       into no room would return 0 and look like the end of input. */
    while (pcm != NULL && (got = fread(pcm + n, sizeof *pcm, room - n, stdin)) > 0) {
      n += got;
      if (n == room) pcm = realloc(pcm, (room *= 2) * sizeof *pcm);
    }
    if (pcm == NULL) return 1;
    rc = qv_decode_int16(pcm, (int64_t)n, atoi(argv[2]), NULL, print_message, NULL, &found);
    free(pcm);
    if (rc != QV_OK) return fprintf(stderr, "decode: %s\n", qv_strerror(rc)), 1;
    /* Status 3 tells a recording without messages from a failure (1) and wrong usage (2). */
    return found > 0 ? 0 : 3;
  }
  if (argc != 1) return fprintf(stderr, "usage: %s [encode TEXT MODE | decode RATE]\n", argv[0]), 2;
  printf("libquorvel %s\n", qv_version());
  return conversation(QV_MODE_PULSE) || conversation(QV_MODE_PHASE);
}
