#include "brew.hpp"

#include <initializer_list>

namespace tavok::brew {

namespace {

// One step of the bitwise algorithm per possible top byte, done ahead.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t top = 0; top < 256; ++top) {
        std::uint32_t crc = top << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
        t[top] = static_cast<std::uint16_t>(crc & 0xFFFFu);
    }
    return t;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data, std::uint32_t init) {
    std::uint32_t crc = init & 0xFFFFu;
    for (std::uint8_t b : data)
        crc = ((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFFu]) & 0xFFFFu;
    return static_cast<std::uint16_t>(crc);
}

namespace {

void put_crc(Frame &f) {
    std::uint16_t crc = crc16_ccitt(f.view());
    f.bytes[f.size++] = static_cast<std::uint8_t>(crc >> 8);
    f.bytes[f.size++] = static_cast<std::uint8_t>(crc & 0xFF);
}

Frame frame_of(std::initializer_list<std::uint8_t> body) {
    Frame f;
    for (std::uint8_t b : body)
        f.bytes[f.size++] = b;
    put_crc(f);
    return f;
}

constexpr Beverage kCatalogue[] = {
    {"espresso", 1, 40, 20, 180, 0, 0, 0, 3, false},
    {"espresso_2x", 4, 40, 20, 120, 0, 0, 0, 3, false},
    {"coffee", 2, 180, 100, 240, 0, 0, 0, 3, false},
    {"americano", 2, 180, 100, 240, 0, 0, 0, 3, false},
    {"long_coffee", 3, 160, 115, 250, 0, 0, 0, 3, false},
    {"doppio", 5, 120, 80, 180, 0, 0, 0, 1, false},
    {"cappuccino", 7, 65, 20, 180, 190, 50, 700, 3, true},
    {"latte_macchiato", 8, 60, 20, 180, 190, 50, 700, 3, true},
    {"caffe_latte", 9, 60, 20, 180, 450, 150, 750, 2, true},
    {"flat_white", 10, 20, 20, 180, 50, 30, 400, 5, true},
    {"espresso_macchiato", 11, 30, 20, 180, 60, 20, 200, 3, true},
    {"cappuccino_doppio", 13, 80, 20, 180, 50, 30, 400, 1, true},
    {"cappuccino_mix", 15, 80, 20, 180, 160, 50, 700, 3, true},
};

}  // namespace

std::vector<std::uint8_t> append_crc(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> out(packet.begin(), packet.end());
    std::uint16_t crc = crc16_ccitt(packet);
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

Frame build_black_coffee(const BlackRecipe &r) {
    // Beverage code 4 goes without the 1B 04 pair and is two bytes shorter.
    if (r.bev_id == 4)
        return frame_of({kStartByte, 0x0F, 0x83, 0xF0, r.bev_id, 0x01, 0x01, 0x00, r.qty, 0x02,
                         r.taste, 0x1C, 0x00, 0x06});
    return frame_of({kStartByte, 0x11, 0x83, 0xF0, r.bev_id, 0x01, 0x01, 0x00, r.qty, 0x02, r.taste,
                     0x1B, 0x04, 0x1C, 0x00, 0x06});
}

Frame build_milk_coffee(const MilkRecipe &r) {
    auto hi = static_cast<std::uint8_t>(r.milk_qty >> 8);
    auto lo = static_cast<std::uint8_t>(r.milk_qty & 0xFF);
    return frame_of({kStartByte, 0x16,         0x83, 0xF0, r.bev_id, 0x01, 0x01,
                     0x00,       r.coffee_qty, 0x09, hi,   lo,       0x02, r.taste,
                     0x0C,       r.inversion,  0x1B, 0x04, 0x1C,     0x02, 0x06});
}

std::span<const Beverage> catalogue() { return kCatalogue; }

Frame power_on_frame() { return frame_of({kStartByte, 0x07, 0x84, 0x0F, 0x02, 0x01}); }
Frame status_frame() { return frame_of({kStartByte, 0x05, 0x75, 0x0F}); }

std::optional<std::string> frame_fault(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4)
        return "frame shorter than 4 bytes";
    if (frame[0] != kStartByte)
        return "start byte is not 0x0D";
    if (frame[1] != frame.size() - 1)
        return "length byte does not match the frame size";
    std::uint16_t want = crc16_ccitt(frame.first(frame.size() - 2));
    std::uint16_t got =
        static_cast<std::uint16_t>((frame[frame.size() - 2] << 8) | frame[frame.size() - 1]);
    if (want != got)
        return "checksum mismatch";
    return std::nullopt;
}

}  // namespace tavok::brew
