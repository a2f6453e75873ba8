/*
 * socket.h - RadiusSocket, the UDP exchange of one Radwarden_SendRequest,
 * and the library's IPv4 address helpers (Radwarden's own sources and tests).
 *
 * A socket is bound to the NAS address (falling back to the host's own
 * addresses, the last of which may be the wildcard), connected to the
 * server so that only its datagrams are seen, and used by one thread.
 * Receive waits in milliseconds and refuses a datagram larger than the
 * buffer. Log lines go to the logger given at construction.
 */
#ifndef RADWARDEN_SOCKET_H
#define RADWARDEN_SOCKET_H

#include <array>
#include <string>
#include <vector>

#include "platform/win32.h"

class CLogger;

namespace radwarden {

constexpr size_t kLocalAddresses = 10;
using LocalAddressList = std::array<DWORD, kLocalAddresses>; // network order, 0 empty

class RadiusSocket {
  public:
    RadiusSocket(CLogger& log, size_t bufferSize);
    ~RadiusSocket();
    RadiusSocket(const RadiusSocket&) = delete;
    RadiusSocket& operator=(const RadiusSocket&) = delete;

    void SetLocalAddresses(DWORD nasHostOrder, const LocalAddressList& list);
    bool Open();
    bool Connect(DWORD serverHostOrder, WORD portHostOrder);
    long Send(const BYTE* data, long length);
    bool Receive(DWORD waitMs);
    void Close();

    const BYTE* data() const { return buffer_.data(); }
    size_t received() const { return received_; }
    DWORD PeerAddress() const { return peer_; } // network order

  private:
    void logError(int error);
    CLogger& log_;
    std::vector<BYTE> buffer_;
    size_t received_ = 0;
    int fd_ = -1;
    DWORD peer_ = 0;
    DWORD nas_ = 0;
    LocalAddressList local_{};
};

// Dotted-quad text of a host-order address.
std::string DottedAddress(DWORD hostOrder);
// Exactly three dots, otherwise digits, shorter than 16 characters.
bool IsDottedQuad(const char* text);
// The host's own IPv4 addresses (interfaces up, loopback only when there is
// nothing else), network order, in list order; the rest left as they are.
void ListHostAddresses(LocalAddressList& list);

} // namespace radwarden

#endif
