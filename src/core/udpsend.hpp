// Datagrams out of a socket that asyncio owns, through a duplicate of our
// own: the original may be closed meanwhile (on another thread) without our
// sends going to whatever socket reuses its number. Winsock on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavok::udp {

// An OS socket (a file descriptor, or a Windows SOCKET), as Python's
// socket.fileno() gives it.
using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// A numeric address (IPv4 or IPv6) and port, ready for sendto.
struct Address {
    alignas(8) unsigned char bytes[28] = {};  // sockaddr_in or sockaddr_in6
    int length = 0;
    bool v6 = false;
};

// `host` (numeric only, no name lookup) and `port`; false when not numeric.
bool parse_address(const std::string &host, int port, Address &out);

class Socket {
  public:
    Socket() = default;
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Our own duplicate of `original` (never closed by us), non-blocking;
    // false, with `why` set, when it cannot be made.
    bool duplicate(Handle original, std::string &why);
    bool valid() const { return handle_ != kInvalid; }

    enum class Sent { ok, full, error };
    // One datagram; `full` when the socket will not take it now.
    Sent send_to(const std::uint8_t *data, std::size_t size, const Address &to) const;

  private:
    Handle handle_ = kInvalid;
};

}  // namespace tavok::udp
