#include "i420.hpp"

#include <libyuv.h>

#include <climits>
#include <cstring>

namespace tavok::i420 {

namespace {
bool fits(std::ptrdiff_t stride) { return stride >= INT_MIN && stride <= INT_MAX; }
}  // namespace

bool from_bgr(const std::uint8_t *src, std::ptrdiff_t src_stride, int width, int height, Plane y,
              Plane u, Plane v) {
    if (!src || width <= 0 || height <= 0 || !fits(src_stride) || !fits(y.stride) ||
        !fits(u.stride) || !fits(v.stride))
        return false;
    // libyuv's "RGB24" is B, G, R in memory: OpenCV's and our cameras' order.
    return libyuv::RGB24ToI420(src, static_cast<int>(src_stride), y.data,
                               static_cast<int>(y.stride), u.data, static_cast<int>(u.stride),
                               v.data, static_cast<int>(v.stride), width, height) == 0;
}

void black(int width, int height, Plane y, Plane u, Plane v) {
    for (int r = 0; r < height; ++r)
        std::memset(y.data + r * y.stride, 16, static_cast<std::size_t>(width));
    for (int r = 0; r < chroma(height); ++r) {
        std::memset(u.data + r * u.stride, 128, static_cast<std::size_t>(chroma(width)));
        std::memset(v.data + r * v.stride, 128, static_cast<std::size_t>(chroma(width)));
    }
}

}  // namespace tavok::i420
