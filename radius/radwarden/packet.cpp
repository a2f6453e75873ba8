// CRadCPacket: builds RADIUS requests, hides passwords, and checks and parses answers.
#include "radius/radwarden/packet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <sys/random.h>

#include "basekit.h"
#include "radius/radwarden/dictionary.h"
#include "radius/radwarden/socket.h"
#include "support/postkit/clogger.h"

namespace radwarden {

// Holds one RADIUS request as a list of attributes, turns it into a datagram and later judges the
// reply with the same secret and authenticator. The secret has to be set before SetPassword, which
// hides the password with it, and before BuildReply, which puts it into the digests. BuildReply
// leaves in authenticator_ the value that was sent, and Judge needs exactly that value to verify
// an answer. Judge checks identifier, Length and digests first and only then lets Evaluate replace
// code, identifier and attributes with the answer's. Judging empties the list, so the datagram
// must be built before it.
const char* PacketCodeName(BYTE code) {
    switch (code) {
    case CodeAccessRequest:
        return "Access Request";
    case CodeAccessAccept:
        return "Access Granted";
    case CodeAccessReject:
        return "Access Rejected";
    case CodeAccountingRequest:
        return "Accounting Request";
    case CodeAccountingResponse:
        return "Accounting Response";
    default:
        return "Other";
    }
}

namespace {

// Code, identifier, two bytes of Length and the 16-byte authenticator; the first attribute starts
// at this offset.
constexpr size_t kHeader = 20;
constexpr size_t kMaxText = 127;  // string values kept from an answer and added to a request
constexpr size_t kMaxOption = 63; // product option texts
constexpr size_t kMaxReplyValue = 54;
// Type byte, size byte and the 16 bytes of an HMAC-MD5.
constexpr size_t kMessageAuthenticatorSize = 18;

// The writes go through a volatile pointer because a compiler may drop a plain memset on memory
// that is not read again.
void wipe(void* p, size_t n) {
    volatile auto* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0)
        *v++ = 0;
}

// Overwrites before clear(), since clear() only resets the size and leaves the old characters in
// memory.
void wipe(std::string& s) {
    wipe(s.data(), s.size());
    s.clear();
}

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit. Bytes 00 00 01 02 give 258.
DWORD readBig32(const BYTE* p) {
    return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | DWORD(p[3]);
}

void writeBig32(BYTE* p, DWORD v) {
    p[0] = BYTE(v >> 24);
    p[1] = BYTE(v >> 16);
    p[2] = BYTE(v >> 8);
    p[3] = BYTE(v);
}

// Constant time: how long a comparison takes tells nothing about the digest.
bool sameDigest(const BYTE* a, const BYTE* b) {
    BYTE diff = 0;
    for (int i = 0; i < 16; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

std::string dotted(DWORD networkOrder) {
    return DottedAddress(ntohl(networkOrder));
}

// A product option's parts: vendor, sub-type and text, when the value is one.
struct QorValue {
    DWORD vendor;
    DWORD subType;
    std::string_view text;
};

// Needs at least 9 bytes: two 4-byte numbers and one byte of text. The vendor is not compared
// here, so callers that care must do it. The returned text points into the attribute and is valid
// only while that attribute is unchanged.
std::optional<QorValue> qorValue(const RadiusAttribute& a) {
    if (a.code != AttrVendorSpecific || a.value.size() <= 8)
        return std::nullopt;
    const auto* p = reinterpret_cast<const BYTE*>(a.value.data());
    return QorValue{readBig32(p), readBig32(p + 4), std::string_view(a.value).substr(8)};
}

} // namespace
} // namespace radwarden

using namespace radwarden;

CRadCPacket::CRadCPacket(RadiusDictionary& dictionary, CLogger& log)
    : dictionary_(dictionary), log_(log) {
    newAuthenticator();
}

CRadCPacket::~CRadCPacket() {
    ClearAttributes();
    wipe(secret_);
    // The logger was handed logBuffer_, a member of this object, so the buffer has to be closed
    // before the object goes away.
    CloseLog();
}

// Id 0 means that no buffer is open. A second call while one is open keeps it, and the lines go on
// collecting there.
void CRadCPacket::OpenLog() {
    if (logId_ == 0)
        logId_ = log_.OpenBuffer(logBuffer_, sizeof logBuffer_);
}

void CRadCPacket::CloseLog() {
    if (logId_ != 0)
        log_.CloseBuffer(logId_);
    logId_ = 0;
}

// Random, never derived from the clock: two requests in one millisecond must
// not share an authenticator (the XOR of their hidden passwords would show).
void CRadCPacket::newAuthenticator() {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until all 16 are filled.
    while (got < sizeof authenticator_) {
        const ssize_t n = getrandom(authenticator_ + got, sizeof authenticator_ - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // This leaves the constructor, so no packet comes into being without a random
            // authenticator.
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
}

namespace {

// Name and type from the dictionary; a code it lacks is a nameless string.
RadiusAttribute describe(RadiusDictionary& dictionary, DWORD code) {
    RadiusAttribute a;
    a.code = code;
    AttributeInfo info;
    // The lookup uses vendor 0, the standard attributes. When it fails the name stays empty, which
    // also keeps printAttribute from logging the attribute.
    if (dictionary.GetAttribute(code, 0, info)) {
        a.name = info.name;
        a.type = info.type;
    }
    return a;
}

} // namespace

// Takes every type but strings, addresses included, in host order; BuildReply converts the number
// to network order. Exceptions become false, so callers have a single way to see a refusal.
bool CRadCPacket::AddAttribute(DWORD code, DWORD integer) {
    try {
        RadiusAttribute a = describe(dictionary_, code);
        if (a.type == AttrString) {
            log_.Write(LoggerWarning, "Invalid string in Add_Attribute: %u", code);
            return false;
        }
        a.integer = integer;
        a.length = 4;
        if (code == AttrNasIpAddress)
            nasAddress = integer;
        attributes_.push_front(std::move(a));
        return true;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radcpack.AddAttribute");
        return false;
    }
}

bool CRadCPacket::AddAttribute(DWORD code, std::string_view text) {
    try {
        RadiusAttribute a = describe(dictionary_, code);
        if (a.type != AttrString) {
            log_.Write(LoggerWarning, "Invalid string in Add_Attribute: %u", code);
            return false;
        }
        // The hidden password is exempt from the text limits because SetPassword fixes its size in
        // 16-byte blocks: eight blocks are 128 bytes, one more than kMaxText.
        const bool hidden = code == AttrUserPassword;
        if (!hidden && (text.empty() || text.size() > kMaxText)) {
            log_.Write(LoggerWarning, "Invalid string in Add_Attribute: %u", code);
            return false;
        }
        a.value.assign(text);
        a.length = static_cast<WORD>(text.size());
        attributes_.push_front(std::move(a));
        return true;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radcpack.AddAttribute");
        return false;
    }
}

bool CRadCPacket::AddQorOption(std::string_view text, DWORD kind) {
    try {
        if (text.empty() || text.size() > kMaxOption) {
            log_.Write(LoggerWarning, "Invalid Qor Option initial length - %d",
                       static_cast<int>(text.size()));
            return false;
        }
        // kind is compared as a whole, so 0 or several flags together fall through to QorQuery.
        DWORD subType = QorQuery;
        switch (kind) {
        case RADWARDEN_FLAG_REAL_ONLY:
            subType = QorRealOnly;
            break;
        case RADWARDEN_FLAG_ALIAS:
            subType = QorAlias;
            break;
        case RADWARDEN_FLAG_USER_ID:
            subType = QorUserId;
            break;
        case RADWARDEN_FLAG_ACCOUNTING:
            subType = QorAccounting;
            break;
        default:
            break;
        }
        // An option the request already ends with is not asked twice.
        for (const RadiusAttribute& a : attributes_) {
            if (auto q = qorValue(a)) {
                // The new text counts as a repeat when the first place it is found closes a stored
                // option, whatever that option's sub-type: "b" is refused after "ab", since 1 + 1
                // = 2. No line is logged for it.
                const size_t at = q->text.find(text);
                if (at != std::string_view::npos && at + text.size() == q->text.size())
                    return false;
            }
        }
        RadiusAttribute a;
        a.name = "Vendor-Specific";
        a.code = AttrVendorSpecific;
        a.type = AttrString;
        BYTE head[8];
        writeBig32(head, RADWARDEN_QOR_VENDOR_ID);
        writeBig32(head + 4, subType);
        a.value.assign(reinterpret_cast<const char*>(head), sizeof head);
        a.value.append(text);
        a.length = static_cast<WORD>(a.value.size());
        // Options go to the back while AddAttribute puts its entries at the front, so options keep
        // the order they were added in and are the first to be left out when BuildReply runs out
        // of room.
        attributes_.push_back(std::move(a));
        return true;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radcpack.Add_QorOption");
        return false;
    }
}

// The first match in list order wins. The result is a copy, so it outlives the attribute list; an
// empty string means the option exists with an empty value, nullopt that it was not found.
std::optional<std::string> CRadCPacket::GetQorOption(const char* name) const {
    for (const RadiusAttribute& a : attributes_) {
        const auto q = qorValue(a);
        if (!q || q->vendor != RADWARDEN_QOR_VENDOR_ID)
            continue;
        if (q->subType == QorOptionsPresent && !name)
            return std::string("1");
        if (!name)
            continue;
        // A flag has no value of its own, so its presence is reported as "1". c_str() ends the
        // comparison at the first NUL, so bytes after it do not matter.
        if (q->subType == QorFlag && strcasecmp(std::string(q->text).c_str(), name) == 0)
            return std::string("1");
        if (q->subType != QorQuery)
            continue;
        // "name NUL value", every part within the value's own bytes.
        const size_t nul = q->text.find('\0');
        // Without a NUL there is no value to return, as in a bare option name, and the search goes
        // on.
        if (nul == std::string_view::npos || nul > kMaxOption)
            continue;
        const std::string optionName(q->text.substr(0, nul));
        std::string_view value = q->text.substr(nul + 1);
        if (value.empty() || value.size() > kMaxReplyValue ||
            strcasecmp(optionName.c_str(), name) != 0)
            continue;
        // A second NUL ends the value: "Limit", NUL, "30", NUL yields "30". The size test above
        // still counts that closing NUL.
        return std::string(value.substr(0, value.find('\0')));
    }
    return std::nullopt;
}

// With several attributes of one code this finds the one added last by AddAttribute, or the first
// one in an answer. The pointer is dead after ClearAttributes, and so after any judging.
RadiusAttribute* CRadCPacket::FindAttribute(DWORD code) {
    for (RadiusAttribute& a : attributes_)
        if (a.code == code)
            return &a;
    return nullptr;
}

// Password bytes have to be overwritten first, because clearing the deque frees their memory as it
// is.
void CRadCPacket::ClearAttributes() {
    for (RadiusAttribute& a : attributes_)
        if (a.code == AttrUserPassword)
            wipe(a.value);
    attributes_.clear();
}

// The old secret goes in any case. A null or overlong one leaves secret_ empty instead of
// shortened.
void CRadCPacket::PutSecret(const char* secret) {
    wipe(secret_);
    if (secret && strlen(secret) <= RADWARDEN_MAX_SECRET)
        secret_ = secret;
}

// RFC 2865 section 5.2: b1 = MD5(S + RA), c1 = p1 xor b1, bi = MD5(S + c(i-1)).
bool CRadCPacket::SetPassword(std::string_view password) {
    if (password.size() > RADWARDEN_MAX_PASSWORD)
        return false;
    // An empty password still takes one block of 16 zero bytes. Otherwise the size is rounded up:
    // 16 characters give 31 / 16 = 1 block, 17 give 32 / 16 = 2.
    const size_t blocks = password.empty() ? 1 : (password.size() + 15) / 16;
    // Made at its final size with zero padding and then changed in place, so no reallocation
    // leaves a readable copy of the password behind.
    std::string hidden(blocks * 16, '\0');
    memcpy(hidden.data(), password.data(), password.size());
    // The first block is tied to the current authenticator_, so the result is only of use in a
    // datagram that carries that same value.
    const BYTE* chain = authenticator_;
    for (size_t i = 0; i < blocks; ++i) {
        Md5Context md5;
        Md5Init(&md5);
        Md5Update(&md5, secret_.data(), static_cast<DWORD>(secret_.size()));
        Md5Update(&md5, chain, 16);
        BYTE digest[16];
        Md5Final(digest, &md5);
        auto* block = reinterpret_cast<BYTE*>(hidden.data()) + i * 16;
        for (int j = 0; j < 16; ++j)
            block[j] ^= digest[j];
        // Set after the XOR, because the next digest takes the hidden block and not the plain one.
        chain = block;
        wipe(digest, sizeof digest);
        wipe(&md5, sizeof md5);
    }
    const bool added = AddAttribute(AttrUserPassword, std::string_view(hidden));
    wipe(hidden);
    return added;
}

// The buffer must hold at least the 20-byte header, and 18 bytes more for an Access-Request, since
// the limit below is an unsigned subtraction. With 1024 bytes the attributes of an Access-Request
// may reach up to offset 1006.
bool CRadCPacket::BuildReply(BYTE id, BYTE* buffer, size_t size, size_t& length) {
    try {
        const bool access = code == CodeAccessRequest;
        // Room for the Message-Authenticator that closes every Access-Request.
        const size_t limit = access ? size - kMessageAuthenticatorSize : size;
        buffer[0] = code;
        buffer[1] = id;
        memcpy(buffer + 4, authenticator_, 16);
        size_t at = kHeader;
        for (const RadiusAttribute& a : attributes_) {
            const bool text = a.type == AttrString;
            size_t valueSize = text ? a.value.size() : 4;
            // The hidden password is left out of this cut: the receiver can only undo whole blocks
            // of 16.
            if (text && a.code != AttrUserPassword && valueSize > kMaxText)
                valueSize = kMaxText;
            // Nothing after the first attribute that does not fit is sent, even if it is smaller.
            // At offset 950 with limit 1006, a 60-byte value would end at 1012 and stops the loop.
            if (at + 2 + valueSize > limit)
                break; // a whole attribute or none
            buffer[at] = static_cast<BYTE>(a.code);
            buffer[at + 1] = static_cast<BYTE>(valueSize + 2);
            if (text)
                memcpy(buffer + at + 2, a.value.data(), valueSize);
            else
                writeBig32(buffer + at + 2, a.integer);
            at += 2 + valueSize;
            // Logged after writing, so the log shows just what went into the datagram.
            printAttribute(a);
        }
        BYTE* messageAuthenticator = nullptr;
        if (access) {
            buffer[at] = AttrMessageAuthenticator;
            buffer[at + 1] = kMessageAuthenticatorSize;
            messageAuthenticator = buffer + at + 2;
            // The digest below covers these 16 bytes too, and the receiver zeroes them before it
            // computes its own.
            memset(messageAuthenticator, 0, 16);
            at += kMessageAuthenticatorSize;
        }
        // Length has to be in place before either digest is taken, as both cover the header. 300
        // bytes are written as 1 and 44.
        buffer[2] = static_cast<BYTE>(at >> 8);
        buffer[3] = static_cast<BYTE>(at);
        length = at;
        if (messageAuthenticator) {
            // RFC 3579 3.2: HMAC-MD5 over the whole packet, the field itself zero.
            HmacMd5Context hmac;
            HmacMd5Init(&hmac, secret_.data(), static_cast<DWORD>(secret_.size()));
            HmacMd5Update(&hmac, buffer, static_cast<DWORD>(at));
            HmacMd5Final(messageAuthenticator, &hmac);
            wipe(&hmac, sizeof hmac);
        }
        if (code == CodeAccountingRequest) {
            // RFC 2866: MD5 of the packet with a zero authenticator, then the secret.
            memset(buffer + 4, 0, 16);
            Md5Context md5;
            Md5Init(&md5);
            Md5Update(&md5, buffer, static_cast<DWORD>(at));
            Md5Update(&md5, secret_.data(), static_cast<DWORD>(secret_.size()));
            // Kept in authenticator_ and not only in the buffer, because judge checks the answer
            // against it. Each build with another identifier gives another value, so an accounting
            // answer can be verified only against the latest build.
            Md5Final(authenticator_, &md5);
            wipe(&md5, sizeof md5);
            memcpy(buffer + 4, authenticator_, 16);
        }
        return true;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radcpack.BuildReply");
        return false;
    }
}

// Parses without verifying any digest; judge does that before it calls here. A refused datagram
// leaves code, identifier and the list as they were.
bool CRadCPacket::Evaluate(DWORD server, const BYTE* data, size_t received) {
    try {
        const std::string address = dotted(server);
        if (!data || received < kHeader) {
            RADWARDEN_LOG(*this, LoggerWarning, "Invalid Packet: size %d, ip=%s",
                          static_cast<int>(received), address.c_str());
            return false;
        }
        const size_t length = size_t(data[2]) << 8 | data[3];
        const BYTE answer = data[0];
        if (length < kHeader || received < length ||
            (answer != CodeAccessAccept && answer != CodeAccessReject &&
             answer != CodeAccountingResponse)) {
            RADWARDEN_LOG(*this, LoggerWarning, "Invalid Packet: ip=%s, code=%hu, len=%hu (%ld)",
                          address.c_str(), static_cast<unsigned short>(answer),
                          static_cast<unsigned short>(length), static_cast<long>(received));
            return false;
        }
        // From here on the record describes the answer: code no longer tells which kind of request
        // was sent.
        code = answer;
        identifier = data[1];
        RADWARDEN_LOG(*this, LoggerDebug, "RECEIVED from %s code=%hu (%s), id=%hu, len=%hu",
                      address.c_str(), static_cast<unsigned short>(code), PacketCodeName(code),
                      static_cast<unsigned short>(identifier),
                      static_cast<unsigned short>(received));
        if (received > length)
            RADWARDEN_LOG(*this, LoggerWarning, "Header length=%hu <> tcp length=%hu (ip=%s)",
                          static_cast<unsigned short>(length),
                          static_cast<unsigned short>(received), address.c_str());
        ClearAttributes();
        size_t at = kHeader;
        while (at + 2 <= length) {
            const BYTE type = data[at];
            const size_t size = data[at + 1];
            // A size below 2 cannot even cover type and size bytes, and 0 would keep the loop on
            // the same spot. The loop condition keeps length - at from wrapping. Attributes read
            // before a bad one are kept.
            if (size < 2 || size > length - at)
                break;
            const BYTE* value = data + at + 2;
            const size_t valueSize = size - 2;
            const size_t remained = length - at;
            // Moves on before the dictionary lookup, so that the continue for an unknown type goes
            // to the next attribute.
            at += size;
            RadiusAttribute a;
            AttributeInfo info;
            if (!dictionary_.GetAttribute(type, 0, info)) {
                RADWARDEN_LOG(
                    *this, LoggerWarning, "Received unknown attribute %hd (len=%u, ip=%s)",
                    static_cast<short>(type), static_cast<unsigned>(valueSize), address.c_str());
                continue;
            }
            a.name = info.name;
            a.code = type;
            a.type = info.type;
            // Keeps the received size even when the value is cut: a string of 200 bytes has length
            // 200 but 127 bytes in value.
            a.length = static_cast<WORD>(valueSize);
            if (a.type == AttrString) {
                if (valueSize == 0) {
                    char text[64];
                    snprintf(text, sizeof text, "Vindle:String Size ERROR (len=%d(%d))", 0,
                             static_cast<int>(remained));
                    a.value = text;
                } else {
                    a.value.assign(reinterpret_cast<const char*>(value),
                                   valueSize > kMaxText ? kMaxText : valueSize);
                }
            } else if (valueSize >= 4) {
                // Read into host order, as AddAttribute expects its integers. With fewer than four
                // bytes the integer stays 0; bytes after the fourth are ignored.
                a.integer = readBig32(value);
            }
            // Added at the back, so the list keeps the order of the datagram.
            attributes_.push_back(std::move(a));
            printAttribute(attributes_.back());
        }
        return true;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radcpack.Evaluate");
        return false;
    }
}

// Turns an exception, such as a failed allocation, into kNoValidAnswer, so a caller handles it
// like any other datagram that does not count.
DWORD CRadCPacket::Judge(const BYTE* data, size_t length, BYTE sentIdentifier, DWORD server) {
    try {
        return judge(data, length, sentIdentifier, server);
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Radwarden.PacketProcess");
        return kNoValidAnswer;
    }
}

DWORD CRadCPacket::judge(const BYTE* data, size_t received, BYTE sentIdentifier, DWORD server) {
    const std::string address = dotted(server);
    // Done before any check, so after a refusal the list is empty and neither request attributes
    // nor an earlier answer can be taken for this one's.
    ClearAttributes();
    if (received < kHeader) {
        RADWARDEN_LOG(*this, LoggerWarning, "Invalid Packet: size %d, ip=%s",
                      static_cast<int>(received), address.c_str());
        return kNoValidAnswer;
    }
    if (data[1] != sentIdentifier) {
        RADWARDEN_LOG(*this, LoggerWarning, "Received invalid packet id=%d (sent id=%d)", data[1],
                      sentIdentifier);
        return kNoValidAnswer;
    }
    // Bytes beyond Length are padding (RFC 2865 section 3); a Length outside
    // the datagram is no answer at all.
    const size_t length = size_t(data[2]) << 8 | data[3];
    if (length < kHeader || length > received) {
        RADWARDEN_LOG(*this, LoggerWarning, "Invalid Packet: ip=%s, code=%hu, len=%hu (%ld)",
                      address.c_str(), static_cast<unsigned short>(data[0]),
                      static_cast<unsigned short>(length), static_cast<long>(received));
        return kNoValidAnswer;
    }
    BYTE digest[16];
    Md5Context md5;
    Md5Init(&md5);
    // The hash takes the first four bytes as received, then our own authenticator in place of the
    // answer's, then the attributes and the secret. A match therefore ties the answer to this very
    // request as well as to the secret.
    Md5Update(&md5, data, 4);
    Md5Update(&md5, authenticator_, 16);
    Md5Update(&md5, data + kHeader, static_cast<DWORD>(length - kHeader));
    Md5Update(&md5, secret_.data(), static_cast<DWORD>(secret_.size()));
    Md5Final(digest, &md5);
    if (!sameDigest(digest, data + 4)) {
        RADWARDEN_LOG(*this, LoggerWarning, "Invalid secret in packet from %s", address.c_str());
        return kNoValidAnswer;
    }
    // RFC 3579 3.2: an answer's Message-Authenticator is keyed by the secret
    // over the answer with the Request Authenticator in place.
    for (size_t at = kHeader; at + 2 <= length;) {
        const size_t size = data[at + 1];
        // In a 38-byte answer an 18-byte attribute at offset 20 just fits, as 38 - 20 = 18, and at
        // then ends on 38.
        if (size < 2 || size > length - at)
            break;
        if (data[at] == AttrMessageAuthenticator) {
            bool valid = false;
            // Any other size cannot hold an HMAC-MD5; valid stays false and the whole answer is
            // refused.
            if (size == kMessageAuthenticatorSize) {
                // The received data is const and Evaluate still has to read it, so the
                // authenticator is swapped and the field zeroed in a copy that ends at Length.
                std::string copy(reinterpret_cast<const char*>(data), length);
                memcpy(copy.data() + 4, authenticator_, 16);
                memset(copy.data() + at + 2, 0, 16);
                HmacMd5Context hmac;
                HmacMd5Init(&hmac, secret_.data(), static_cast<DWORD>(secret_.size()));
                HmacMd5Update(&hmac, copy.data(), static_cast<DWORD>(length));
                HmacMd5Final(digest, &hmac);
                valid = sameDigest(digest, data + at + 2);
            }
            if (!valid) {
                RADWARDEN_LOG(*this, LoggerWarning,
                              "Invalid Message-Authenticator in packet from %s", address.c_str());
                return kNoValidAnswer;
            }
        }
        at += size;
    }
    // Passes Length and not the received size, so padding that no digest covered is not parsed.
    if (!Evaluate(server, data, length)) {
        // Whatever an earlier answer left in the record, this datagram is none.
        RADWARDEN_LOG(*this, LoggerWarning, "Received wrong code in radius reply: code=%d, srvr=%s",
                      data[0], address.c_str());
        return kNoValidAnswer;
    }
    switch (code) {
    case CodeAccessAccept:
        return GetQorOption(nullptr) ? RADWARDEN_RESULT_ACCEPT_OPTIONS : CodeAccessAccept;
    case CodeAccessReject:
        // Tested before InvalidUser: a reject that carries both is reported as one with options.
        if (GetQorOption(nullptr))
            return RADWARDEN_RESULT_REJECT_OPTIONS;
        // Counts only for requests marked noPassword; for others the same answer is a plain
        // reject.
        if (noPassword && GetQorOption("InvalidUser"))
            return RADWARDEN_RESULT_INVALID_USER;
        return CodeAccessReject;
    case CodeAccountingResponse:
        return CodeAccountingResponse;
    default:
        RADWARDEN_LOG(*this, LoggerWarning, "Received wrong code in radius reply: code=%d, srvr=%s",
                      code, address.c_str());
        return kNoValidAnswer;
    }
}

// Builds one debug line from a request or answer attribute. Password and digest values are
// replaced by a fixed text before anything reaches the log.
void CRadCPacket::printAttribute(const RadiusAttribute& a) {
    if (a.name.empty())
        return;
    char head[80];
    snprintf(head, sizeof head, "(%3u) %s = ", static_cast<unsigned>(a.code), a.name.c_str());
    std::string line = head;
    if (a.type == AttrString) {
        if (a.code == AttrUserPassword || a.code == AttrChapPassword ||
            a.code == AttrMessageAuthenticator) {
            line += "\"<encrypted>\"";
        } else if (a.code == AttrVendorSpecific) {
            const auto q = qorValue(a);
            char text[64];
            if (!q) {
                snprintf(text, sizeof text, "Wrong size %u", static_cast<unsigned>(a.value.size()));
                line += text;
            } else {
                snprintf(text, sizeof text, "%lu (OrgID=%lu) ",
                         static_cast<unsigned long>(q->subType),
                         static_cast<unsigned long>(q->vendor));
                line += text;
                if (q->vendor == RADWARDEN_QOR_VENDOR_ID) {
                    const std::string_view t = q->text;
                    const size_t nul = t.find('\0');
                    if (q->subType == QorQuery) {
                        line += "[";
                        // Without a NUL, nul is npos and substr takes the whole text. "Limit",
                        // NUL, "30" is shown as [Limit,30].
                        line += t.substr(0, nul);
                        if (nul != std::string_view::npos && nul + 1 < t.size()) {
                            line += ",";
                            const std::string_view v = t.substr(nul + 1);
                            line += v.substr(0, v.find('\0'));
                        }
                        line += "]";
                    } else if (q->subType >= QorRealOnly && q->subType <= QorFlag) {
                        line += "[";
                        line += t.substr(0, nul);
                        line += "]";
                    }
                }
            }
        } else {
            line += '"';
            for (char c : a.value) {
                // Stops at a NUL and bounds the line, head included. The test comes before each
                // character, so a last escape may carry it a few characters past 256.
                if (c == '\0' || line.size() >= 256)
                    break;
                if (isprint(static_cast<unsigned char>(c))) {
                    line += c;
                } else {
                    char escaped[8];
                    // Keeps control characters from breaking up the log: a newline becomes \012.
                    snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
                    line += escaped;
                }
            }
            line += '"';
        }
    } else if (a.type == AttrInteger) {
        char text[64];
        snprintf(text, sizeof text, "%lu ", static_cast<unsigned long>(a.integer));
        line += text;
        line += dictionary_.Type2Str(a.code, static_cast<long>(a.integer), 0);
    } else {
        line += '"' + DottedAddress(a.integer) + '"';
    }
    RADWARDEN_LOG(*this, LoggerDebugTab, "\t%s", line.c_str());
}
