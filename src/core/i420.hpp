// BGR pictures to I420 (yuv420p) planes, the input the VP8 encoder takes as
// it is, so that no reformat (and no scaler thread pool) runs per frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok::i420 {

// Where a plane goes: its first byte and the distance between rows.
struct Plane {
    std::uint8_t *data;
    std::ptrdiff_t stride;
};

// Planes sizes of an I420 picture: luma width x height, chroma halves
// rounded up.
inline int chroma(int n) { return (n + 1) / 2; }

// Converts packed 8-bit B, G, R pixels (rows `src_stride` bytes apart, the
// pixels of a row 3 bytes apart) into the three planes, BT.601 limited range
// as WebRTC's decoders expect. False if the sizes cannot be converted.
bool from_bgr(const std::uint8_t *src, std::ptrdiff_t src_stride, int width, int height, Plane y,
              Plane u, Plane v);

// Fills the planes with black (Y 16, U and V 128).
void black(int width, int height, Plane y, Plane u, Plane v);

}  // namespace tavok::i420
