// The integer rules that are not inline.
#include "dsp.h"

#include <cmath>

namespace quorvel {

int32_t truncWrap16Wide(double x) {
  double t = std::trunc(x);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
    if (std::isnan(t)) return 0;
    t = std::fmod(t, 65536.0);
  }
  return wrap16(static_cast<int64_t>(t));
}

}  // namespace quorvel
