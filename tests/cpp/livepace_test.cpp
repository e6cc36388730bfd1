#include "core/livepace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using tavok::livepace::Pacer;

namespace {

struct Sent {
    double at, stamp;
    long long pts;
};

// The live track's recv loop on a simulated clock: the sender asks for the
// next frame as soon as it has sent one; a frame goes when the pacer says,
// showing the newest push by then (or repeating when there is none).
std::vector<Sent> run(Pacer &p, const std::vector<double> &pushes, double start, double end) {
    std::vector<Sent> out;
    size_t seen = 0, taken = 0;
    double now = start;
    while (now < end) {
        while (seen < pushes.size() && pushes[seen] <= now)
            ++seen;
        const bool fresh = seen > taken;
        if (p.started()) {
            const Pacer::Wait wait = p.next(now, fresh);
            if (now < wait.until) {
                double wake = wait.until;
                if (wait.orPush && seen < pushes.size())
                    wake = std::min(wake, pushes[seen]);
                now = wake;
                continue;
            }
        }
        const double stamp = fresh ? pushes[seen - 1] : now;
        taken = seen;
        out.push_back({now, stamp, p.take(now, stamp, fresh)});
    }
    return out;
}

// A camera at `fps` from `phase`, each frame up to `jitter` early or late.
std::vector<double> camera(double fps, double phase, double jitter, double end) {
    std::vector<double> t;
    std::uint32_t seed = 12345;
    for (int k = 0;; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const double wobble = jitter * (2.0 * (seed >> 8) / double(1u << 24) - 1.0);
        const double at = phase + k / fps + wobble;
        if (at >= end)
            return t;
        t.push_back(at);
    }
}

}  // namespace

// Whatever the phase between the camera and the track's start, a camera at
// the cap's own rate is not held back: after the first frames (the first
// push may wait for the credit the track's first frame took, and the one
// after it goes at the push after), every push goes at once, with up to a
// fifth of an interval of jitter either way.
class AtTheCapsRate : public ::testing::TestWithParam<double> {};

TEST_P(AtTheCapsRate, EveryPushGoesAtOnce) {
    const double fps = 30.0, phase = GetParam() / fps;
    Pacer p(fps, 1.0);
    const auto pushes = camera(fps, phase, 0.2 / fps, 10.0);
    const auto sent = run(p, pushes, 0.0, 10.0);
    size_t checked = 0;
    for (const double push : pushes) {
        if (push < 3.0 / fps)
            continue;
        auto it =
            std::find_if(sent.begin(), sent.end(), [&](const Sent &s) { return s.stamp == push; });
        ASSERT_NE(it, sent.end()) << "push at " << push << " never sent";
        EXPECT_EQ(it->at, push) << "push at " << push << " held";
        ++checked;
    }
    EXPECT_GT(checked, 290u);
}

// A camera a little faster than the cap (its clock 0.1 % fast): it is
// thinned by letting a frame go now and then, never by holding every frame.
TEST(Pacer, CameraJustOverTheCapLosesAFrameNowAndThen) {
    const double fps = 30.0;
    Pacer p(fps, 1.0);
    const auto pushes = camera(fps * 1.001, 0.01, 0.0, 60.0);
    const auto sent = run(p, pushes, 0.0, 60.0);
    size_t held = 0;
    for (const auto &s : sent)
        if (s.at - s.stamp > 0.1 / fps)
            ++held;
    EXPECT_LE(held, 3u);
    EXPECT_GE(sent.size() + 3, pushes.size());  // about two frames a minute let go
    EXPECT_LE(double(sent.size()), 60.0 * fps + 1.5);
}

INSTANTIATE_TEST_SUITE_P(Phases, AtTheCapsRate,
                         ::testing::Values(0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99));

// A camera far faster than the cap: the mean stays at the cap over every
// stretch (at most one and a half frames ahead), and no two frames go
// closer than half an interval.
TEST(Pacer, FastCameraIsThinnedToTheCap) {
    const double fps = 20.0;
    Pacer p(fps, 1.0);
    const auto sent = run(p, camera(333.0, 0.001, 0.0, 5.0), 0.0, 5.0);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at - sent[i - 1].at, 0.5 / fps - 1e-9);
    for (size_t i = 0; i < sent.size(); ++i)
        for (size_t j = i + 1; j < sent.size(); ++j)
            EXPECT_LE(double(j - i), (sent[j].at - sent[i].at) * fps + 1.5 + 1e-9);
    EXPECT_GE(double(sent.size()), 5.0 * fps - 1.0);  // and the cap is used
}

// A camera slower than the cap, or one that stops: each push at once; the
// last picture again every keep-alive interval while nothing comes.
TEST(Pacer, SlowCameraAtOnceAndKeepAliveWhenItStops) {
    Pacer p(30.0, 1.0);
    const std::vector<double> pushes{0.2, 0.4, 0.45, 0.5};
    const auto sent = run(p, pushes, 0.0, 3.6);
    std::vector<double> at;
    for (const auto &s : sent)
        at.push_back(s.at);
    // 0.45 comes 50 ms after 0.4, more than half an interval: at once too.
    const std::vector<double> want{0.0, 0.2, 0.4, 0.45, 0.5, 1.5, 2.5, 3.5};
    ASSERT_EQ(at.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(at[i], want[i], 1e-9) << i;
}

// A burst of pushes, then none: each goes at most an interval and a half
// after its push, the last one too, and never closer than half an interval.
TEST(Pacer, BurstThenSilence) {
    const double fps = 30.0, t = 1.0 / fps;
    Pacer p(fps, 1.0);
    const std::vector<double> pushes{0.5, 0.505, 0.53, 0.535};
    const auto sent = run(p, pushes, 0.0, 0.7);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back().stamp, pushes.back());
    EXPECT_LE(sent.back().at - pushes.back(), 1.5 * t + 1e-9);
    for (size_t i = 2; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at - sent[i - 1].at, 0.5 * t - 1e-9);
}

// Timestamps: 0 for the first frame, then the push times on the 90 kHz
// clock from there, always increasing even when stamps do not.
TEST(Pacer, TimestampsFromStampsAndIncreasing) {
    Pacer p(30.0, 1.0);
    EXPECT_EQ(p.take(10.0, 9.99, true), 0);  // pushed before the track started
    EXPECT_EQ(p.take(10.1, 10.05, true), 4500);
    EXPECT_EQ(p.take(10.2, 10.05, false), 4501);  // the same push again
    EXPECT_EQ(p.take(10.3, 10.01, true), 4502);   // an older stamp
    EXPECT_EQ(p.take(11.3, 11.3, false), 117000);
}
