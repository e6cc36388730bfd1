// The DTLS-SRTP key split, and datagrams through our own socket duplicate.
#include "core/srtpkeys.hpp"
#include "core/udpsend.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

using namespace tavok;

namespace {

struct KeyCase {
    const char *name;
    std::size_t key, salt;
};

class KeySplit : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySplit, TakesOurRolesKeyThenItsSalt) {
    const KeyCase c = GetParam();
    auto profile = srtpkeys::profile_named(c.name);
    ASSERT_TRUE(profile);
    ASSERT_EQ(srtpkeys::material_length(*profile), 2 * (c.key + c.salt));
    // Material 0, 1, 2, ...: client key | server key | client salt | server salt.
    std::vector<std::uint8_t> material(2 * (c.key + c.salt));
    std::iota(material.begin(), material.end(), std::uint8_t{0});
    for (bool server : {false, true}) {
        const std::size_t idx = server ? 1 : 0;
        std::vector<std::uint8_t> want(material.begin() + idx * c.key,
                                       material.begin() + (idx + 1) * c.key);
        const auto salt = material.begin() + 2 * c.key + idx * c.salt;
        want.insert(want.end(), salt, salt + c.salt);
        EXPECT_EQ(srtpkeys::tx_key_and_salt(*profile, material.data(), material.size(), server),
                  want)
            << (server ? "server" : "client");
    }
    // A length the profile does not export is refused, never read past.
    EXPECT_TRUE(
        srtpkeys::tx_key_and_salt(*profile, material.data(), material.size() - 1, true).empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, KeySplit,
                         ::testing::Values(KeyCase{"SRTP_AES128_CM_SHA1_80", 16, 14},
                                           KeyCase{"SRTP_AEAD_AES_128_GCM", 16, 12},
                                           KeyCase{"SRTP_AEAD_AES_256_GCM", 32, 12}));

TEST(KeySplit, UnknownProfilesAreRefused) {
    for (const char *name :
         {"", "SRTP_AES128_CM_SHA1_32", "SRTP_NULL_SHA1_80", "srtp_aead_aes_128_gcm"})
        EXPECT_FALSE(srtpkeys::profile_named(name)) << name;
}

TEST(Address, NumericOnly) {
    udp::Address a;
    EXPECT_TRUE(udp::parse_address("127.0.0.1", 5004, a));
    EXPECT_EQ(a.length, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_TRUE(udp::parse_address("::1", 5004, a));
    EXPECT_EQ(a.length, static_cast<int>(sizeof(sockaddr_in6)));
    for (const char *host : {"localhost", "", "127.0.0.256", "fe80::1%lo"})
        EXPECT_FALSE(udp::parse_address(host, 5004, a)) << host;
    EXPECT_FALSE(udp::parse_address("127.0.0.1", 65536, a));
    EXPECT_FALSE(udp::parse_address("127.0.0.1", -1, a));
}

TEST(Socket, SendsThroughItsDuplicateAfterTheOriginalIsClosed) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len), 0);
    udp::Socket ours;
    std::string why;
    ASSERT_TRUE(ours.duplicate(tx, why)) << why;
    close(tx);  // its owner closes it: ours stays
    udp::Address to;
    ASSERT_TRUE(udp::parse_address("127.0.0.1", ntohs(at.sin_port), to));
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ours.send_to(data, sizeof data, to), udp::Socket::Sent::ok);
    std::uint8_t got[16] = {};
    EXPECT_EQ(recv(rx, got, sizeof got, 0), 5);
    EXPECT_EQ(got[4], 5);
    close(rx);
}

TEST(Socket, ABadHandleIsRefusedWithAReason) {
    udp::Socket ours;
    std::string why;
    EXPECT_FALSE(ours.duplicate(-1, why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(ours.valid());
}

}  // namespace
