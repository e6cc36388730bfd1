#include "udpsend.hpp"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavok::udp {

bool parse_address(const std::string &host, int port, Address &out) {
    if (port < 0 || port > 65535)
        return false;
    const auto p = htons(static_cast<std::uint16_t>(port));
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = p;
        std::memcpy(out.bytes, &v4, sizeof v4);
        out.length = static_cast<int>(sizeof v4);
        out.v6 = false;
        return true;
    }
    sockaddr_in6 v6{};
    // A scoped address ("fe80::1%eth0") is not taken: the pair would not be
    // on loopback or a plain route anyway, and aiortc's way still sends it.
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = p;
        static_assert(sizeof v6 <= sizeof out.bytes);
        std::memcpy(out.bytes, &v6, sizeof v6);
        out.length = static_cast<int>(sizeof v6);
        out.v6 = true;
        return true;
    }
    return false;
}

#ifdef _WIN32

Socket::~Socket() {
    if (handle_ != kInvalid)
        closesocket(static_cast<SOCKET>(handle_));
}

bool Socket::duplicate(Handle original, std::string &why) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(original), GetCurrentProcessId(), &info) != 0) {
        why = "WSADuplicateSocket failed (" + std::to_string(WSAGetLastError()) + ")";
        return false;
    }
    SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        why = "WSASocket failed (" + std::to_string(WSAGetLastError()) + ")";
        return false;
    }
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        why = "non-blocking mode refused";
        return false;
    }
    handle_ = static_cast<Handle>(s);
    return true;
}

Socket::Sent Socket::send_to(const std::uint8_t *data, std::size_t size, const Address &to) const {
    const int n =
        sendto(static_cast<SOCKET>(handle_), reinterpret_cast<const char *>(data),
               static_cast<int>(size), 0, reinterpret_cast<const sockaddr *>(to.bytes), to.length);
    if (n == static_cast<int>(size))
        return Sent::ok;
    return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? Sent::full : Sent::error;
}

#else

Socket::~Socket() {
    if (handle_ != kInvalid)
        ::close(static_cast<int>(handle_));
}

bool Socket::duplicate(Handle original, std::string &why) {
    const int fd = fcntl(static_cast<int>(original), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("dup failed (") + std::strerror(errno) + ")";
        return false;
    }
    handle_ = fd;
    return true;
}

Socket::Sent Socket::send_to(const std::uint8_t *data, std::size_t size, const Address &to) const {
    // MSG_DONTWAIT: never block, whatever the shared file status says.
    for (;;) {
        const ssize_t n =
            sendto(static_cast<int>(handle_), data, size, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(to.bytes), static_cast<socklen_t>(to.length));
        if (n == static_cast<ssize_t>(size))
            return Sent::ok;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::full
                                                                                      : Sent::error;
    }
}

#endif

}  // namespace tavok::udp
