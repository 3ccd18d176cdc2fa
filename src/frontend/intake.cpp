// Sample intake: the 8-second ring, the receive time budget and the firing of a due timer.
#include "frontend/intake.h"

#include <algorithm>
#include <new>

#include "engine.h"
#include "frontend/dispatch.h"

namespace quorvel {

void feedSamples(Engine& e, const int16_t* samples, int32_t count) {
  Frontend& f = e.front;
  if (count < 0 || samples == nullptr) count = 0;  // no samples supplied: nothing is recorded
  // The clock is read before anything else, so a timer routine's time counts against the budget:
  // a quarter of the block's duration (88200, not 44100, in the divisor).
  const uint32_t start = e.host->timeOfDayMs();
  const int64_t budgetMs = int64_t{count} * 500 / 88200;

  if (!f.sampleRing) {
    f.sampleRing.reset(new (std::nothrow) int16_t[kSampleRingSize]());
    if (!f.sampleRing) {
      // Without the ring nothing can be recorded: the block is dropped (time does not pass) and
      // the next call tries again.
      debugLogf(e, 1, "no memory for the %u-sample receive ring: block of %d samples dropped",
                kSampleRingSize, count);
      return;
    }
  }

  // At most one timer routine per call; it is cleared before it runs, so it may arm the timer
  // again for a later call. The test uses sampleClock as it stood before this block.
  if (const TimerRoutine routine = takeDueTimer(e.timer, f.sampleClock)) routine(e);
  releaseHeldSound(e);

  // The block goes in as runs up to the ring's end; a block longer than the ring wraps more than
  // once, leaving its last kSampleRingSize samples, as writing sample by sample would.
  int16_t* const ring = f.sampleRing.get();
  uint32_t at = static_cast<uint32_t>(f.sampleClock % kSampleRingSize);
  for (int32_t i = 0; i < count;) {
    const int32_t run = static_cast<int32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count - i), kSampleRingSize - at));
    std::copy(samples + i, samples + i + run, ring + at);
    i += run;
    at += static_cast<uint32_t>(run);
    if (at == kSampleRingSize) at = 0;
  }
  f.sampleClock += static_cast<uint64_t>(count);
  // Processing more than 8 s behind: the oldest unprocessed samples have been overwritten by new
  // ones. Going on at readIndex would replay the ring's newer content out of order and more than
  // once (frames heard again after later ones); processing resumes at the oldest sample the ring
  // still holds, so the lost stretch leaves a single seam.
  if (f.sampleClock - f.readIndex > kSampleRingSize) {
    const uint64_t lost = f.sampleClock - kSampleRingSize - f.readIndex;
    debugLogf(e, 1, "receive backlog over %u samples: %llu unprocessed samples lost",
              kSampleRingSize, static_cast<unsigned long long>(lost));
    f.readIndex = f.sampleClock - kSampleRingSize;
  }

  // The ring cell of readIndex, advanced with it rather than divided out for every sample. The
  // receive time is checked after the 1st, 129th, 257th, ... sample of the call; the samples go to
  // the dispatcher in runs that end at each check, at the ring's end and at the last sample
  // written (nothing that the dispatcher calls moves sampleClock).
  uint32_t cell = static_cast<uint32_t>(f.readIndex % kSampleRingSize);
  for (uint32_t k = 0; f.readIndex < f.sampleClock;) {
    const uint32_t throughCheck = (k + 127) / 128 * 128 - k + 1;
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(
        std::min(throughCheck, kSampleRingSize - cell), f.sampleClock - f.readIndex));
    processSamples(e, ring + cell, static_cast<int32_t>(run));
    cell += run;
    k += run;
    if (cell == kSampleRingSize) cell = 0;
    if ((k - 1) % 128 == 0) {
      const int32_t elapsed = static_cast<int32_t>(e.host->timeOfDayMs() - start);
      if (elapsed > budgetMs) break;
    }
  }
}

}  // namespace quorvel
