#include "core/livepace.hpp"

#include <algorithm>
#include <cmath>

namespace tavok::livepace {

namespace {
constexpr double kClockRate = 90000.0;  // RTP's video clock
constexpr double kMaxCredit = 1.5;      // frames
}  // namespace

Pacer::Pacer(double maxFps, double keepAliveSeconds)
    : interval_(1.0 / maxFps), keepAlive_(keepAliveSeconds) {}

double Pacer::credit(double at) const {
    return std::min(kMaxCredit, credit_ + std::max(0.0, at - creditAt_) / interval_);
}

Pacer::Wait Pacer::next(double now, bool fresh) const {
    const double repeatAt = lastSent_ + keepAlive_;
    if (!fresh)
        return {repeatAt, true};
    if (credit(now) >= 1.0)
        return {now, false};
    // The credit grows at one frame an interval until it holds a whole one.
    const double whole = creditAt_ + (1.0 - credit_) * interval_;
    if (waited_)  // the next push, or this frame an interval later
        return {std::min(repeatAt, whole + interval_), true};
    return {std::min(repeatAt, whole), false};
}

long long Pacer::take(double now, double stamp, bool fresh) {
    if (!started_) {
        started_ = true;
        origin_ = now;
        credit_ = kMaxCredit;
        creditAt_ = now;
    }
    waited_ = fresh && credit(stamp) < 1.0;
    // A repeat may go without a whole frame of credit; it leaves none.
    credit_ = std::max(0.0, credit(now) - 1.0);
    creditAt_ = now;
    lastSent_ = now;
    long long pts = std::llround((stamp - origin_) * kClockRate);
    pts = std::max(pts, lastPts_ + 1);
    lastPts_ = pts;
    return pts;
}

}  // namespace tavok::livepace
