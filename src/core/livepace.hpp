// When the live video track sends, and the timestamp each frame gets.
//
// The rate cap is a credit of frames that fills at maxFps, up to one and a
// half frames, and each frame sent takes one: so the mean never passes
// maxFps and no two frames go closer than half an interval. A new frame goes
// at once while a whole frame of credit is there; without one it waits for
// the credit, but a frame that comes while the last one had to wait waits
// for the next push instead (sent then in its place), or goes an interval
// after the credit is whole if no push comes. Waiting twice in a row would
// lock the track to a grid of its own a fixed time behind a camera at the
// cap's own rate; a frame let go this way restores the credit, so such a
// camera's frames all go at once, at any phase between the two, even up to
// a quarter interval early or late.
//
// Without a new frame, the last picture goes again keepAliveSeconds after
// the last send. Times are seconds on one steady clock; timestamps are on
// the 90 kHz RTP clock, counted from the first frame taken, and increase.
#pragma once

namespace tavok::livepace {

class Pacer {
  public:
    // maxFps and keepAliveSeconds positive and finite.
    Pacer(double maxFps, double keepAliveSeconds);

    // Whether a frame was taken yet (the first goes at once).
    bool started() const { return started_; }

    // What the track waits for, at `now`, before the next frame: nothing
    // (`until` <= now), the time `until` alone, or else a push, at the
    // latest until `until` (`orPush`). Only once started.
    struct Wait {
        double until;
        bool orPush;
    };
    Wait next(double now, bool fresh) const;

    // Takes a frame at `now`: `fresh` if it shows a push not sent yet, and
    // `stamp` the time of that push (of taking, for a repeat). Returns its
    // timestamp.
    long long take(double now, double stamp, bool fresh);

  private:
    double credit(double at) const;

    double interval_;
    double keepAlive_;
    bool started_ = false;
    bool waited_ = false;  // the last frame had to wait for the credit
    double origin_ = 0;    // the time of timestamp 0
    double credit_ = 0;    // frames of credit at creditAt_
    double creditAt_ = 0;
    double lastSent_ = 0;
    long long lastPts_ = -1;
};

}  // namespace tavok::livepace
