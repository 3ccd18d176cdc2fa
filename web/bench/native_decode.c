/* The native side of bench/decode_cost.mjs: decodes a raw 16-bit recording with the C interface
 * PASSES times and prints the process CPU milliseconds of each pass and the messages found.
 *   native_decode FILE RATE PASSES [exact] */
#define _POSIX_C_SOURCE 199309L /* clock_gettime */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvel/quorvel_c.h"

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: native_decode FILE RATE PASSES [exact]\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  int16_t *samples = malloc((size_t)bytes);
  if (!samples || fread(samples, 1, (size_t)bytes, f) != (size_t)bytes) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);
  qv_decode_options o = {0};
  o.mode = QV_MODE_BOTH;
  o.receiver = argc > 4 && strcmp(argv[4], "exact") == 0 ? QV_RECEIVER_EXACT : QV_RECEIVER_ROBUST;
  int passes = atoi(argv[3]);
  for (int i = 0; i < passes; ++i) {
    int32_t found = 0;
    double start = now_ms();
    int rc = qv_decode_int16(samples, bytes / 2, atoi(argv[2]), &o, NULL, NULL, &found);
    double took = now_ms() - start;
    if (rc != QV_OK) {
      fprintf(stderr, "decode: %s\n", qv_strerror(rc));
      return 1;
    }
    printf("%.3f %d\n", took, found);
  }
  free(samples);
  return 0;
}
