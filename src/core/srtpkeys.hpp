// The DTLS-SRTP key schedule of one endpoint (RFC 5764 4.2): the exported
// keying material is client key | server key | client salt | server salt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavok::srtpkeys {

enum class Profile { aes128_cm_sha1_80, aead_aes_128_gcm, aead_aes_256_gcm };

struct Lengths {
    std::size_t key, salt;
};

// A profile by its DTLS name ("SRTP_AES128_CM_SHA1_80", ...); empty when it
// is not one we know.
std::optional<Profile> profile_named(std::string_view name);
Lengths lengths(Profile p);
// How many bytes to export for the profile: both keys and both salts.
std::size_t material_length(Profile p);

// Our sending master key followed by its salt: the client's half when we
// are the DTLS client, the server's when we are the server. Empty when the
// material is not material_length(p) bytes long.
std::vector<std::uint8_t> tx_key_and_salt(Profile p, const std::uint8_t *material, std::size_t size,
                                          bool server);

}  // namespace tavok::srtpkeys
