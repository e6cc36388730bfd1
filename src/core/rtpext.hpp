// RTP header extension blocks (one-byte and two-byte forms) and the
// playout-delay element that the live path adds to every packet it sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavok::rtpext {

inline constexpr std::uint16_t kOneByte = 0xBEDE;
inline constexpr std::uint16_t kTwoByte = 0x1000;
inline constexpr int kPlayoutUnitMs = 10;
inline constexpr int kPlayoutMaxMs = 0xFFF * kPlayoutUnitMs;  // 12 bits of 10 ms

// The 3 bytes of a playout-delay element: min and max in 10 ms units, 12
// bits each; a value between units is rounded up, so a nonzero delay never
// becomes 0. Both must lie within 0..kPlayoutMaxMs.
std::array<std::uint8_t, 3> playout_delay(int minMs, int maxMs);

struct Block {
    std::uint16_t profile = 0;  // 0: no extension block at all
    std::string bytes;          // padded to a multiple of 4
};

// `block` with the element (id, data) added after the ones it has, in the
// one-byte form when every element fits it, else the two-byte one. Empty
// when `block` cannot be read or the element cannot be written (id outside
// 1..255, data longer than 255 bytes).
std::optional<Block> append(const Block &block, int id, std::span<const std::uint8_t> data);

}  // namespace tavok::rtpext
