#ifndef PLATFORM_RATELIMIT_TOKEN_BUCKET_H_
#define PLATFORM_RATELIMIT_TOKEN_BUCKET_H_

// A token bucket: `qps` tokens a second, at most `burst` saved up. A taker
// may go into debt; the debt is how long it waits. Time is passed in, so the
// bucket works on any platform::Clock.
//
//   ratelimit::TokenBucket bucket(10, 100, clock->Now());
//   Clock::duration wait = bucket.Take(clock->Now());

#include <mutex>

#include "platform/context/clock.h"

namespace platform::ratelimit {

// Thread-safe.
class TokenBucket {
 public:
  // Starts full at `now`. `qps` must be positive.
  TokenBucket(double qps, double burst, Clock::time_point now);

  // Takes one token at `now`: zero when one was saved up, otherwise how long
  // after `now` the token is due.
  Clock::duration Take(Clock::time_point now);

  // Gives back a token whose wait was abandoned.
  void Give();

 private:
  const double qps_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace platform::ratelimit

#endif  // PLATFORM_RATELIMIT_TOKEN_BUCKET_H_
