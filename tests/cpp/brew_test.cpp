#include "core/brew.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brew = tavok::brew;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

std::vector<std::uint8_t> as_vector(const brew::Frame &f) {
    return {f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.size)};
}

}  // namespace

TEST(Crc, PublishedCheckValue) { EXPECT_EQ(brew::crc16_ccitt(bytes_of("123456789")), 0xE5CC); }

TEST(Crc, EmptyDataGivesInitAndOnlyLow16BitsOfInitCount) {
    EXPECT_EQ(brew::crc16_ccitt({}), 0x1D0F);
    EXPECT_EQ(brew::crc16_ccitt(bytes_of("a"), 0x11D0Fu), brew::crc16_ccitt(bytes_of("a")));
}

TEST(Crc, FixedFramesCarryTheirChecksum) {
    EXPECT_FALSE(brew::frame_fault(brew::power_on_frame().view()).has_value());
    EXPECT_FALSE(brew::frame_fault(brew::status_frame().view()).has_value());
}

TEST(Frames, FixedFramesByteForByte) {
    EXPECT_EQ(as_vector(brew::power_on_frame()),
              (std::vector<std::uint8_t>{0x0D, 0x07, 0x84, 0x0F, 0x02, 0x01, 0x55, 0x12}));
    EXPECT_EQ(as_vector(brew::status_frame()),
              (std::vector<std::uint8_t>{0x0D, 0x05, 0x75, 0x0F, 0xDA, 0x25}));
}

TEST(Frames, AppendCrcOfEmptyPacket) {
    EXPECT_EQ(brew::append_crc({}), (std::vector<std::uint8_t>{0x1D, 0x0F}));
}

TEST(Frames, WorkedRecipes) {
    EXPECT_EQ(as_vector(brew::build_black_coffee({4, 40, 3})),
              (std::vector<std::uint8_t>{0x0D, 0x0F, 0x83, 0xF0, 0x04, 0x01, 0x01, 0x00, 0x28, 0x02,
                                         0x03, 0x1C, 0x00, 0x06, 0xEB, 0xE5}));
    EXPECT_EQ(as_vector(brew::build_milk_coffee({9, 60, 2, 450, 0})),
              (std::vector<std::uint8_t>{0x0D, 0x16, 0x83, 0xF0, 0x09, 0x01, 0x01, 0x00,
                                         0x3C, 0x09, 0x01, 0xC2, 0x02, 0x02, 0x0C, 0x00,
                                         0x1B, 0x04, 0x1C, 0x02, 0x06, 0xB3, 0x94}));
}

TEST(Frames, EveryCatalogueRecipeIsAValidFrame) {
    for (const brew::Beverage &b : brew::catalogue()) {
        auto id = static_cast<std::uint8_t>(b.bev_id);
        auto qty = static_cast<std::uint8_t>(b.max_c);
        brew::Frame f =
            b.has_milk
                ? brew::build_milk_coffee({id, qty, 5, static_cast<std::uint16_t>(b.max_m), 1})
                : brew::build_black_coffee({id, qty, 5});
        EXPECT_FALSE(brew::frame_fault(f.view()).has_value()) << b.name;
        EXPECT_EQ(f.size, b.has_milk ? 23u : (b.bev_id == 4 ? 16u : 18u)) << b.name;
    }
}

TEST(FrameFault, NamesEachKindOfDamage) {
    auto good = as_vector(brew::build_black_coffee({1, 40, 3}));
    auto bad_start = good;
    bad_start[0] = 0x0E;
    auto bad_len = good;
    bad_len[1] = 0x10;
    auto bad_crc = good;
    bad_crc.back() ^= 0x01;
    EXPECT_EQ(*brew::frame_fault(bad_start), "start byte is not 0x0D");
    EXPECT_EQ(*brew::frame_fault(bad_len), "length byte does not match the frame size");
    EXPECT_EQ(*brew::frame_fault(bad_crc), "checksum mismatch");
    EXPECT_EQ(*brew::frame_fault(std::span<const std::uint8_t>(good).first(3)),
              "frame shorter than 4 bytes");
}
