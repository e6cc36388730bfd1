// Frame building and checking over arbitrary input: no crash, and every
// frame we build is one the machine accepts.
#include "core/brew.hpp"

#include <cstdlib>

namespace brew = tavok::brew;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);

    // Arbitrary bytes: checking never fails hard, and a checksum appended to
    // anything makes the whole check to zero from the same start value.
    (void)brew::frame_fault(in);
    auto with_crc = brew::append_crc(in);
    std::uint32_t init = size >= 2 ? (data[0] << 8 | data[1]) : brew::kCrcInit;
    std::uint16_t c = brew::crc16_ccitt(in, init);
    std::uint8_t tail[2] = {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    std::vector<std::uint8_t> whole(in.begin(), in.end());
    whole.insert(whole.end(), tail, tail + 2);
    if (brew::crc16_ccitt(whole, init) != 0)
        std::abort();
    if (with_crc.size() != size + 2)
        std::abort();

    // Recipe fields from the input: every frame validates and has its size.
    if (size >= 7) {
        brew::Frame black = brew::build_black_coffee({data[0], data[1], data[2]});
        if (brew::frame_fault(black.view()) || black.size != (data[0] == 4 ? 16u : 18u))
            std::abort();
        brew::MilkRecipe m{data[0], data[1], data[2],
                           static_cast<std::uint16_t>(data[3] << 8 | data[4]), data[5]};
        brew::Frame milk = brew::build_milk_coffee(m);
        if (brew::frame_fault(milk.view()) || milk.size != 23 || milk.bytes[10] != data[3] ||
            milk.bytes[11] != data[4])
            std::abort();
    }
    return 0;
}
