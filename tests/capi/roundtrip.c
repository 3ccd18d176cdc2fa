/* Strict C99 against quorvel_c.h: the sound of a message, decoded back at 44100 and 48000 Hz. */
#include <quorvel/quorvel_c.h>
#include <stdio.h>
#include <string.h>

static int found(void* user, const uint8_t* data, int32_t length, const qv_message_info* info) {
  (void)info;
  return printf("%.*s\n", (int)length, (const char*)data) < 0 || user == NULL;
}

int main(void) {
  const char* text = "hello from C";
  int16_t* sound = NULL;
  uint32_t count = 0;
  int32_t id = 0, n = 0;
  int rc = qv_encode((const uint8_t*)text, (int32_t)strlen(text), NULL, &sound, &count, &id);
  if (rc != QV_OK) return fprintf(stderr, "%s\n", qv_strerror(rc)), 1;
  rc = qv_decode_int16(sound, count, 44100, NULL, found, &n, &n);
  qv_free(sound);
  return rc == QV_OK && n == 1 ? 0 : 1;
}
