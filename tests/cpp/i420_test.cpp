#include "core/i420.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavok::i420;

namespace {

struct Picture {
    int w, h;
    std::vector<std::uint8_t> y, u, v;
    Picture(int w_, int h_)
        : w(w_), h(h_), y(static_cast<size_t>(w * h)),
          u(static_cast<size_t>(chroma(w) * chroma(h))), v(u.size()) {}
    Plane Y() { return {y.data(), w}; }
    Plane U() { return {u.data(), chroma(w)}; }
    Plane V() { return {v.data(), chroma(w)}; }
};

std::vector<std::uint8_t> filled(int w, int h, int stride, std::uint8_t b, std::uint8_t g,
                                 std::uint8_t r) {
    std::vector<std::uint8_t> px(static_cast<size_t>(stride * h), 0xEE);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
            px[static_cast<size_t>(row * stride + 3 * x)] = b;
            px[static_cast<size_t>(row * stride + 3 * x + 1)] = g;
            px[static_cast<size_t>(row * stride + 3 * x + 2)] = r;
        }
    return px;
}

}  // namespace

// BT.601 limited range, as the browser decodes it: (B, G, R) -> (Y, U, V).
struct Case {
    std::uint8_t b, g, r;
    int y, u, v;
};

class FromBgr : public testing::TestWithParam<Case> {};

TEST_P(FromBgr, UniformColour) {
    const Case c = GetParam();
    // Odd sizes and padded rows: the chroma planes round up, the padding is skipped.
    for (auto [w, h, stride] :
         {std::tuple{640, 480, 1920}, std::tuple{7, 5, 24}, std::tuple{1, 1, 3}}) {
        Picture p(w, h);
        auto px = filled(w, h, stride, c.b, c.g, c.r);
        ASSERT_TRUE(from_bgr(px.data(), stride, w, h, p.Y(), p.U(), p.V()));
        for (auto s : p.y)
            ASSERT_LE(std::abs(s - c.y), 2) << w << "x" << h;
        for (auto s : p.u)
            ASSERT_LE(std::abs(s - c.u), 2) << w << "x" << h;
        for (auto s : p.v)
            ASSERT_LE(std::abs(s - c.v), 2) << w << "x" << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, FromBgr,
                         testing::Values(Case{0, 0, 0, 16, 128, 128},
                                         Case{255, 255, 255, 235, 128, 128},
                                         Case{0, 0, 255, 82, 90, 240}, Case{0, 255, 0, 145, 54, 34},
                                         Case{255, 0, 0, 41, 240, 110},
                                         Case{200, 120, 40, 106, 175, 87}));

TEST(FromBgrSizes, RefusesWhatCannotBeConverted) {
    Picture p(2, 2);
    std::vector<std::uint8_t> px(12);
    EXPECT_FALSE(from_bgr(nullptr, 6, 2, 2, p.Y(), p.U(), p.V()));
    EXPECT_FALSE(from_bgr(px.data(), 6, 0, 2, p.Y(), p.U(), p.V()));
    EXPECT_FALSE(from_bgr(px.data(), 6, 2, -1, p.Y(), p.U(), p.V()));
    EXPECT_FALSE(from_bgr(px.data(), std::ptrdiff_t{1} << 40, 2, 2, p.Y(), p.U(), p.V()));
}

TEST(Black, FillsEveryPlane) {
    Picture p(5, 3);
    black(5, 3, p.Y(), p.U(), p.V());
    for (auto s : p.y)
        EXPECT_EQ(s, 16);
    for (auto s : p.u)
        EXPECT_EQ(s, 128);
    for (auto s : p.v)
        EXPECT_EQ(s, 128);
}
