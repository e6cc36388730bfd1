#include "core/rtpext.hpp"

#include <utility>
#include <vector>

namespace tavok::rtpext {

namespace {

struct Element {
    int id;
    std::string data;
};

int units(int ms) { return (ms + kPlayoutUnitMs - 1) / kPlayoutUnitMs; }

bool parse(const Block &b, std::vector<Element> &out) {
    const std::string &v = b.bytes;
    size_t pos = 0;
    if (b.profile == 0)
        return v.empty();
    if (b.profile == kOneByte) {
        while (pos < v.size()) {
            const auto head = static_cast<std::uint8_t>(v[pos]);
            if (head == 0) {  // padding
                ++pos;
                continue;
            }
            const int id = head >> 4;
            if (id == 15)  // reserved: the rest is not to be read
                return true;
            const size_t len = static_cast<size_t>(head & 0x0F) + 1;
            if (pos + 1 + len > v.size())
                return false;
            out.push_back({id, v.substr(pos + 1, len)});
            pos += 1 + len;
        }
        return true;
    }
    if ((b.profile & 0xFFF0) == kTwoByte) {
        while (pos < v.size()) {
            const auto id = static_cast<std::uint8_t>(v[pos]);
            if (id == 0) {
                ++pos;
                continue;
            }
            if (pos + 2 > v.size())
                return false;
            const size_t len = static_cast<std::uint8_t>(v[pos + 1]);
            if (pos + 2 + len > v.size())
                return false;
            out.push_back({id, v.substr(pos + 2, len)});
            pos += 2 + len;
        }
        return true;
    }
    return false;  // some other profile: not ours to rewrite
}

}  // namespace

std::array<std::uint8_t, 3> playout_delay(int minMs, int maxMs) {
    const int lo = units(minMs), hi = units(maxMs);
    return {static_cast<std::uint8_t>(lo >> 4),
            static_cast<std::uint8_t>(((lo & 0x0F) << 4) | (hi >> 8)),
            static_cast<std::uint8_t>(hi & 0xFF)};
}

std::optional<Block> append(const Block &block, int id, std::span<const std::uint8_t> data) {
    if (id < 1 || id > 255 || data.size() > 255)
        return std::nullopt;
    std::vector<Element> elements;
    if (!parse(block, elements))
        return std::nullopt;
    elements.push_back({id, std::string(data.begin(), data.end())});
    bool one = true;
    for (const Element &e : elements)
        if (e.id > 14 || e.data.empty() || e.data.size() > 16)
            one = false;
    Block out;
    out.profile = one ? kOneByte : kTwoByte;
    for (const Element &e : elements) {
        if (one) {
            out.bytes += static_cast<char>((e.id << 4) | static_cast<int>(e.data.size() - 1));
        } else {
            out.bytes += static_cast<char>(e.id);
            out.bytes += static_cast<char>(e.data.size());
        }
        out.bytes += e.data;
    }
    out.bytes.append((4 - out.bytes.size() % 4) % 4, '\0');
    return out;
}

}  // namespace tavok::rtpext
