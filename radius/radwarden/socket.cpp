// RadiusSocket: one RADIUS exchange over UDP, and the library's IPv4 address helpers.
#include "radius/radwarden/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/postkit/clogger.h"

namespace radwarden {

// Carries one RADIUS exchange over a UDP descriptor and offers helpers for IPv4 addresses.
// SetLocalAddresses has to come before Open, which binds to the NAS address or else to the first
// local one that works. Connect then fixes the server, so Send needs no address and the kernel
// passes on only that server's datagrams. Receive leaves a datagram in buffer_ and its size in
// received_. The local list and peer_ are in network order, other addresses in host order.
RadiusSocket::RadiusSocket(CLogger& log, size_t bufferSize) : log_(log), buffer_(bufferSize) {}

RadiusSocket::~RadiusSocket() {
    Close();
}

void RadiusSocket::SetLocalAddresses(DWORD nasHostOrder, const LocalAddressList& list) {
    nas_ = nasHostOrder;
    local_ = list;
}

void RadiusSocket::logError(int error) {
    log_.Write(LoggerWarning, "Winsock Error %d", error);
}

bool RadiusSocket::Open() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        logError(errno);
        return false;
    }
    // The port stays 0, so the system picks a free one. A failed bind leaves the socket unbound,
    // and the same descriptor can try the next address.
    auto bindTo = [&](DWORD networkOrder) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = networkOrder;
        return bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    };
    if (bindTo(htonl(nas_))) {
        log_.Write(LoggerDebug, "Binding on IP Address: %s", DottedAddress(nas_).c_str());
        return true;
    }
    log_.Write(LoggerWarning, "Could not bind to NasIP Address: %s", DottedAddress(nas_).c_str());
    // An entry of 0 is INADDR_ANY and leaves the choice of the local address to the system.
    for (DWORD address : local_) {
        if (bindTo(address)) {
            log_.Write(LoggerDebug, "Binding on IP Address: %s",
                       DottedAddress(ntohl(address)).c_str());
            return true;
        }
        log_.Write(LoggerWarning, "Could not bind to IP Address: %s",
                   DottedAddress(ntohl(address)).c_str());
    }
    logError(errno);
    return false;
}

bool RadiusSocket::Connect(DWORD serverHostOrder, WORD portHostOrder) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(portHostOrder);
    server.sin_addr.s_addr = htonl(serverHostOrder);
    peer_ = server.sin_addr.s_addr;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        // Closing sets fd_ to -1, so a later Receive returns false at once.
        Close();
        return false;
    }
    return true;
}

long RadiusSocket::Send(const BYTE* data, long length) {
    // Zero or a negative length is handed back and nothing is sent.
    if (length <= 0)
        return length;
    return static_cast<long>(send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

bool RadiusSocket::Receive(DWORD waitMs) {
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, static_cast<int>(waitMs));
    } while (ready < 0 && errno == EINTR);
    // A timeout, or an error without data, ends here and leaves the previous datagram and its size
    // in place.
    if (ready <= 0 || !(p.revents & POLLIN))
        return false;
    memset(buffer_.data(), 0, buffer_.size());
    // Reset before reading, so a failed read does not leave the old size beside a cleared buffer.
    received_ = 0;
    // MSG_TRUNC gives the datagram's real length, so an oversized one is seen and refused.
    const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC);
    // With a buffer of 8192 bytes, a datagram of 9000 makes n 9000 and is refused as EMSGSIZE.
    if (n < 0 || static_cast<size_t>(n) > buffer_.size()) {
        log_.Write(LoggerWarning, "Socket Error Number %d", n < 0 ? errno : EMSGSIZE);
        return false;
    }
    received_ = static_cast<size_t>(n);
    return true;
}

// May be called repeatedly, as the destructor does after an explicit Close; -1 marks the
// descriptor as gone.
void RadiusSocket::Close() {
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        fd_ = -1;
    }
}

std::string DottedAddress(DWORD hostOrder) {
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Tests the shape and not the range: up to 15 characters, digits and exactly three dots, so a part
// such as 999 passes. Null gives false.
bool IsDottedQuad(const char* text) {
    if (!text || strlen(text) >= 16)
        return false;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p < '0' || *p > '9')
            return false;
    }
    return dots == 3;
}

// Fills from the front and leaves unused entries as they were, so the caller should pass a zeroed
// list. Interfaces beyond its size are ignored.
void ListHostAddresses(LocalAddressList& list) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        list[0] = 0;
        return;
    }
    size_t stored = 0;
    for (int pass = 0; pass < 2 && stored == 0; ++pass) {
        const bool takeLoopback = pass == 1; // only when nothing else is up
        for (ifaddrs* i = all; i && stored < list.size(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
                continue;
            if (((i->ifa_flags & IFF_LOOPBACK) != 0) != takeLoopback)
                continue;
            list[stored++] = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        }
    }
    freeifaddrs(all);
}

} // namespace radwarden
