#include "core/rtpext.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tavok::rtpext;

namespace {

std::string hex(const std::string &s) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b)
        s += static_cast<char>(x);
    return s;
}

const std::array<std::uint8_t, 3> kDelay = playout_delay(0, 100);

}  // namespace

TEST(PlayoutDelay, TwelveBitsOfTenMilliseconds) {
    EXPECT_EQ(playout_delay(0, 100), (std::array<std::uint8_t, 3>{0x00, 0x00, 0x0A}));
    EXPECT_EQ(playout_delay(0, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(playout_delay(160, 400), (std::array<std::uint8_t, 3>{0x01, 0x00, 0x28}));
    EXPECT_EQ(playout_delay(0, 5), (std::array<std::uint8_t, 3>{0, 0, 1}));  // never rounded to 0
    EXPECT_EQ(playout_delay(kPlayoutMaxMs, kPlayoutMaxMs),
              (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

TEST(Append, ToNoBlockMakesAOneByteBlock) {
    auto b = append({}, 6, kDelay);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->profile, kOneByte);
    EXPECT_EQ(hex(b->bytes), "6200000a");
}

TEST(Append, AfterAiortcsMidAndAbsSendTime) {
    // mid "0" (id 1) and abs-send-time (id 2), padded as aiortc packs them.
    Block in{kOneByte, bytes({0x10, '0', 0x22, 0xAA, 0xBB, 0xCC, 0, 0})};
    auto b = append(in, 6, kDelay);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->profile, kOneByte);
    EXPECT_EQ(hex(b->bytes), "103022aabbcc6200000a0000");
    EXPECT_EQ(b->bytes.size() % 4, 0u);
}

TEST(Append, AnIdBeyondFourteenTurnsTheBlockIntoTwoBytes) {
    Block in{kOneByte, bytes({0x10, '0', 0, 0})};
    auto b = append(in, 20, kDelay);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->profile, kTwoByte);
    EXPECT_EQ(hex(b->bytes), "010130140300000a");
}

TEST(Append, ToATwoByteBlock) {
    Block in{kTwoByte, bytes({1, 0, 0, 0})};  // a zero-length element
    auto b = append(in, 6, kDelay);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->profile, kTwoByte);
    EXPECT_EQ(hex(b->bytes), "0100060300000a00");
}

TEST(Append, RefusesWhatItCannotReadOrWrite) {
    EXPECT_FALSE(append({kOneByte, bytes({0x13, 1})}, 6, kDelay));   // truncated element
    EXPECT_FALSE(append({0x1234, bytes({0, 0, 0, 0})}, 6, kDelay));  // unknown profile
    EXPECT_FALSE(append({}, 0, kDelay));
    EXPECT_FALSE(append({}, 256, kDelay));
}
