/*
 * packet.h - CRadCPacket, one RADIUS exchange of Radwarden: the request's
 * attributes, shared secret and Request Authenticator, the datagram built
 * from them, and the judging of an answer (Radwarden's own sources and
 * tests; a RadiusRequest of radwarden.h points at one).
 *
 * Wire format: RFC 2865 (access) and RFC 2866 (accounting). Every
 * Access-Request carries a Message-Authenticator (RFC 3579); an answer is
 * taken only when its identifier, its Response Authenticator over the bytes
 * its Length names, and its Message-Authenticator (when it has one) all
 * verify. The product's options travel as Vendor-Specific attributes of
 * vendor RADWARDEN_QOR_VENDOR_ID: 4-byte vendor, 4-byte sub-type, text.
 *
 * Threads: a packet belongs to one thread at a time. Log lines go to the
 * library's logger, request lines into the packet's buffered log when one
 * is open. The secret and passwords are wiped when no longer needed and
 * never logged.
 */
#ifndef RADWARDEN_PACKET_H
#define RADWARDEN_PACKET_H

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"
#include "radwarden.h"

class CLogger;

namespace radwarden {

class RadiusDictionary;

// Packet codes and the attribute codes the library itself uses.
enum : BYTE {
    CodeAccessRequest = 1,
    CodeAccessAccept = 2,
    CodeAccessReject = 3,
    CodeAccountingRequest = 4,
    CodeAccountingResponse = 5,
};
enum : DWORD {
    AttrUserName = 1,
    AttrUserPassword = 2,
    AttrChapPassword = 3,
    AttrNasIpAddress = 4,
    AttrNasPort = 5,
    AttrServiceType = 6,
    AttrFramedProtocol = 7,
    AttrVendorSpecific = 26,
    AttrNasIdentifier = 32,
    AttrAcctStatusType = 40,
    AttrAcctSessionId = 44,
    AttrAcctSessionTime = 46,
    AttrNasPortType = 61,
    AttrMessageAuthenticator = 80,
};

// QorOptionType: the sub-types of the product's options.
enum : DWORD {
    QorQuery = 1,
    QorRealOnly = 2,
    QorOptionsPresent = 4,
    QorAlias = 5,
    QorUserId = 6,
    QorAccounting = 7,
    QorFlag = 8,
};

// Judgements of one received datagram; the others are packet codes.
constexpr DWORD kNoValidAnswer = 100;

constexpr size_t kBuildBufferSize = 1024;
constexpr size_t kReceiveBufferSize = 8192;
constexpr size_t kLogBufferSize = 2048;

struct RadiusAttribute {
    std::string name; // dictionary name; empty for a code the dictionary lacks
    DWORD code = 0;
    WORD type = 0;   // AttributeType
    WORD length = 0; // value length as added or as received
    DWORD integer = 0;
    std::string value; // string value bytes (at most 127 kept from an answer)
    DWORD vendor = 0;
};

const char* PacketCodeName(BYTE code);

} // namespace radwarden

struct CRadCPacket {
    CRadCPacket(radwarden::RadiusDictionary& dictionary, CLogger& log);
    ~CRadCPacket();
    CRadCPacket(const CRadCPacket&) = delete;
    CRadCPacket& operator=(const CRadCPacket&) = delete;

    // The new attribute goes to the front of the list; false when refused.
    bool AddAttribute(DWORD code, DWORD integer);
    bool AddAttribute(DWORD code, std::string_view text);
    // Appends a product option; kind is the RadiusRequestFlags bit that asked
    // for it (0 from Radwarden_AddOption). False when refused.
    bool AddQorOption(std::string_view text, DWORD kind);
    // The value of a product option of the answer; with no name, "1" when the
    // answer carries the options-present mark.
    std::optional<std::string> GetQorOption(const char* name) const;
    radwarden::RadiusAttribute* FindAttribute(DWORD code);
    void ClearAttributes();

    void PutSecret(const char* secret);
    // Hides the password (RFC 2865 section 5.2, up to 128 characters) as a
    // User-Password at the front of the list.
    bool SetPassword(std::string_view password);
    // The datagram into buffer (size bytes); false when it cannot be built.
    bool BuildReply(BYTE identifier, BYTE* buffer, size_t size, size_t& length);
    // Replaces the list by the answer's attributes; false when it is no answer.
    bool Evaluate(DWORD serverNetworkOrder, const BYTE* data, size_t length);
    // Judges a received datagram: a packet code, 94-96, or kNoValidAnswer.
    DWORD Judge(const BYTE* data, size_t length, BYTE sentIdentifier, DWORD serverNetworkOrder);

    // The request's buffered log: lines collected while an export works on it.
    void OpenLog();
    void CloseLog();
    CLogger& logger() { return log_; }
    DWORD logId() const { return logId_; }

    BYTE code = radwarden::CodeAccessRequest;
    BYTE identifier = 0;
    bool noPassword = false;
    bool standard = false;
    DWORD nasAddress = 0; // host order, of the last NAS-IP-Address added

  private:
    void newAuthenticator();
    void printAttribute(const radwarden::RadiusAttribute& attribute);
    DWORD judge(const BYTE* data, size_t length, BYTE sentIdentifier, DWORD server);

    radwarden::RadiusDictionary& dictionary_;
    CLogger& log_;
    std::string secret_;
    std::deque<radwarden::RadiusAttribute> attributes_;
    BYTE authenticator_[16] = {};
    DWORD logId_ = 0;
    char logBuffer_[radwarden::kLogBufferSize] = {};
};

// A line into the packet's buffered log (straight to the file when none is open).
#define RADWARDEN_LOG(packet, level, ...)                                                          \
    (packet).logger().WriteBuffered((packet).logId(), (level), __VA_ARGS__)

#endif
