// Base64 in both directions, hexadecimal digits and the hex-dump trace line.

#include "basekit_internal.h"
#include "platform/ascii.h"

namespace {

// Converts bytes to Base64 and back, and formats bytes as hexadecimal digits and a hex-dump line.
// Both encoders cut their input into groups of three bytes and share encodeGroup, so their
// characters agree; one grows a string, the other fills a caller buffer whose size it checks
// first. The decoders differ in strictness: base64Decode refuses the whole text at a bad
// character, while DecodeBase64 stops there and keeps what came before. No state is held between
// calls.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs 1 to 3 bytes into the top of a 24-bit value and writes exactly four characters, without a
// NUL. The single byte 0x41 gives v = 0x410000, whose first two sextets are 16 and 16, hence
// "QQ==". in[0] is read unconditionally, so n must not be 0.
void encodeGroup(const unsigned char* in, size_t n, char* out) {
    unsigned v = static_cast<unsigned>(in[0]) << 16;
    if (n > 1)
        v |= static_cast<unsigned>(in[1]) << 8;
    if (n > 2)
        v |= in[2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = n > 2 ? kAlphabet[v & 63] : '=';
}

} // namespace

namespace basekit {

std::string base64Encode(const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    // Each started group of three costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        char group[4];
        encodeGroup(in + i, length - i < 3 ? length - i : 3, group);
        out.append(group, 4);
    }
    return out;
}

std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0)
                return std::nullopt; // data after padding
            v[k] = mv::ascii::base64Digit(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        // Padded places count as 0 here and their bytes are then left out: "QUI=" gives 0x414200
        // with pad 1, so 0x41 and 0x42 are stored.
        unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(bits >> 16));
        if (pad < 2)
            out.push_back(static_cast<unsigned char>(bits >> 8));
        if (pad < 1)
            out.push_back(static_cast<unsigned char>(bits));
    }
    return out;
}

} // namespace basekit

extern "C" {

BOOL EncodeBase64(const void* data, DWORD length, char* out, DWORD outSize) {
    if (out == nullptr || (data == nullptr && length > 0))
        return FALSE;
    // The room the historical rules ask for, checked before anything is
    // written: more than 4 bytes must remain after each complete group, and a
    // final partial group needs its 4 characters and the NUL.
    uint64_t groups = length / 3;
    // For 3 bytes this is 1 * 4 + 5 = 9, although text and NUL fill 5; for 4 bytes it is again 9,
    // exactly 8 characters and the NUL.
    uint64_t need = length == 0 ? 1 : groups * 4 + 5;
    if (3ull * outSize <= 4ull * length || outSize < need)
        return FALSE;
    const auto* in = static_cast<const unsigned char*>(data);
    char* w = out;
    for (DWORD i = 0; i < length; i += 3) {
        encodeGroup(in + i, length - i < 3 ? length - i : 3, w);
        w += 4;
    }
    *w = '\0';
    return TRUE;
}

BOOL DecodeBase64(const char* text, void* out, DWORD* length) {
    if (text == nullptr || out == nullptr || length == nullptr)
        return FALSE;
    auto* o = static_cast<unsigned char*>(out);
    // On entry the length is the capacity, on success the bytes written. A FALSE return leaves it
    // unchanged, though out may already hold earlier groups.
    DWORD capacity = *length;
    DWORD count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        int v0 = mv::ascii::base64Digit(p[0]);
        // A character is looked up only after the one before it proved to be a digit, so the scan
        // does not read past the terminating NUL.
        int v1 = v0 < 0 ? -1 : mv::ascii::base64Digit(p[1]);
        if (v0 < 0 || v1 < 0)
            break; // what came before the group is the result
        int v2 = mv::ascii::base64Digit(p[2]);
        int v3 = v2 < 0 ? -1 : mv::ascii::base64Digit(p[3]);
        unsigned bits = (v0 << 18) | (v1 << 12) | ((v2 < 0 ? 0 : v2) << 6) | (v3 < 0 ? 0 : v3);
        DWORD bytes = v2 < 0 ? 1 : v3 < 0 ? 2 : 3;
        if (capacity - count < bytes)
            return FALSE; // checked before the write
        o[count++] = static_cast<unsigned char>(bits >> 16);
        if (bytes > 1)
            o[count++] = static_cast<unsigned char>(bits >> 8);
        if (bytes > 2)
            o[count++] = static_cast<unsigned char>(bits);
        if (bytes < 3)
            break;
        // After a complete group three more bytes must still fit below the
        // capacity.
        if (static_cast<uint64_t>(count) + 3 >= capacity)
            return FALSE;
        p += 4;
    }
    *length = count;
    return TRUE;
}

int HexDigitToValue(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The mask drops all but the low four bits, which lets FormatHexDumpLine pass a whole byte for its
// second digit.
char ValueToHexDigit(int value) {
    return "0123456789ABCDEF"[value & 15];
}

// Writes up to 68 bytes, which out must hold: 16 * 3 for the hex columns, a space, 16 characters,
// CR, LF and the NUL. Missing bytes become blanks so that the text column stays aligned.
void FormatHexDumpLine(const void* bytes, DWORD count, char* out) {
    if (out == nullptr)
        return;
    if (bytes == nullptr)
        count = 0;
    if (count > 16)
        count = 16;
    const auto* in = static_cast<const unsigned char*>(bytes);
    char* w = out;
    for (DWORD i = 0; i < 16; ++i) {
        if (i < count) {
            *w++ = ValueToHexDigit(in[i] >> 4);
            *w++ = ValueToHexDigit(in[i]);
            *w++ = ' ';
        } else {
            *w++ = ' ';
            *w++ = ' ';
            *w++ = ' ';
        }
    }
    *w++ = ' ';
    for (DWORD i = 0; i < count; ++i)
        *w++ = (in[i] >= 32 && in[i] <= 126) ? static_cast<char>(in[i]) : '.';
    *w++ = '\r';
    *w++ = '\n';
    *w = '\0';
}

} // extern "C"
