// Coffee machine command frames: layout, checksum and recipe builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::brew {

inline constexpr std::uint16_t kCrcInit = 0x1D0F;
inline constexpr std::uint8_t kStartByte = 0x0D;

// CRC-16 with polynomial 0x1021, MSB first, no reflection, no final XOR.
// Only the low 16 bits of `init` take part.
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data, std::uint32_t init = kCrcInit);

// `packet` followed by its checksum, high byte first.
std::vector<std::uint8_t> append_crc(std::span<const std::uint8_t> packet);

// Values that go into one frame byte; the caller has checked 0..255.
struct BlackRecipe {
    std::uint8_t bev_id, qty, taste;
};
struct MilkRecipe {
    std::uint8_t bev_id, coffee_qty, taste;
    std::uint16_t milk_qty;  // low 16 bits of the requested quantity
    std::uint8_t inversion;
};

// Frames are at most 23 bytes: built on the stack.
struct Frame {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

Frame build_black_coffee(const BlackRecipe &r);
Frame build_milk_coffee(const MilkRecipe &r);

// One catalogue entry, in the field order of the catalogue tuples.
struct Beverage {
    std::string_view name;
    int bev_id, def_c, min_c, max_c, def_m, min_m, max_m, def_taste;
    bool has_milk;
};

// The station's beverage catalogue, in its order.
std::span<const Beverage> catalogue();

// The fixed frames, checksum included.
Frame power_on_frame();
Frame status_frame();

// Validates a frame's layout and checksum: start byte, length byte equal to
// the size minus one, and the trailing CRC. Empty when it is sound, else why.
std::optional<std::string> frame_fault(std::span<const std::uint8_t> frame);

}  // namespace tavok::brew
