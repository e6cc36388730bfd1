#include "srtpkeys.hpp"

namespace tavok::srtpkeys {

std::optional<Profile> profile_named(std::string_view name) {
    if (name == "SRTP_AES128_CM_SHA1_80")
        return Profile::aes128_cm_sha1_80;
    if (name == "SRTP_AEAD_AES_128_GCM")
        return Profile::aead_aes_128_gcm;
    if (name == "SRTP_AEAD_AES_256_GCM")
        return Profile::aead_aes_256_gcm;
    return std::nullopt;
}

Lengths lengths(Profile p) {
    switch (p) {
    case Profile::aes128_cm_sha1_80:
        return {16, 14};
    case Profile::aead_aes_128_gcm:
        return {16, 12};
    case Profile::aead_aes_256_gcm:
        return {32, 12};
    }
    return {0, 0};
}

std::size_t material_length(Profile p) {
    const Lengths l = lengths(p);
    return 2 * (l.key + l.salt);
}

std::vector<std::uint8_t> tx_key_and_salt(Profile p, const std::uint8_t *material, std::size_t size,
                                          bool server) {
    if (size != material_length(p))
        return {};
    const Lengths l = lengths(p);
    const std::size_t idx = server ? 1 : 0;
    const std::uint8_t *key = material + idx * l.key;
    const std::uint8_t *salt = material + 2 * l.key + idx * l.salt;
    std::vector<std::uint8_t> out(key, key + l.key);
    out.insert(out.end(), salt, salt + l.salt);
    return out;
}

}  // namespace tavok::srtpkeys
