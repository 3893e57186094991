// The pause before reopening the branch's event stream: doubling from a base to a cap, with
// jitter so that many computers cut off by one outage do not all come back in the same instant.
#pragma once

#include <chrono>
#include <cstdint>

namespace farwick {

class StreamBackoff {
 public:
  StreamBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap);

  // The next pause: a random point in the upper half of base·2^n (n pauses since the last reset),
  // never above the cap.
  std::chrono::milliseconds next();
  // After a stream that delivered its snapshot: the next pause starts from the base again.
  void reset() { steps_ = 0; }

 private:
  std::chrono::milliseconds base_, cap_;
  int steps_ = 0;
  std::uint64_t seed_;
};

}  // namespace farwick
