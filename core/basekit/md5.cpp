// MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the precomputed HMAC key state.
#include <cstring>

#include "basekit_internal.h"

namespace {

// Computes MD5 digests and HMAC-MD5 codes over data that may arrive in pieces. Md5Update counts
// the bits, collects bytes in a 64-byte buffer and passes full blocks to transform, which alters
// the state; Md5Final pads, writes the digest and wipes the context, so a context needs a new
// Md5Init before reuse. HMAC runs two such contexts, inner and outer, both started with a block
// made from the key. Since that start depends on the key alone, its two states can be saved once
// and loaded for each message.
inline DWORD rotl(DWORD x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02 03 04
// gives 0x04030201.
DWORD loadLe(const BYTE* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

void storeLe(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// Wipes memory the compiler may not drop as a dead store.
void wipe(void* p, size_t n) {
    volatile auto* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0)
        *v++ = 0;
}

// One constant for each of the 64 steps, taken by step number, so the order matters.
constexpr DWORD kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Each row serves one round of 16 steps. All amounts lie between 4 and 23, so neither shift in
// rotl reaches 0 or 32, where the second would be undefined.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void transform(DWORD state[4], const BYTE block[64]) {
    DWORD x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLe(block + 4 * i);
    DWORD a = state[0], b = state[1], c = state[2], d = state[3];
    // Each round of 16 steps reads every message word once, in its own order through g: step 16
    // takes word (5 * 16 + 1) % 16 = 1, step 32 word 5 and step 48 word 0.
    for (int i = 0; i < 64; ++i) {
        DWORD f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Computed before the four variables move along, because it needs their old values.
        DWORD next = b + rotl(a + f + kT[i] + x[g], kS[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the earlier state, not stored over it, which chains the blocks and
    // keeps a step-by-step reversal from yielding the earlier state.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // The words may hold key material, since HMAC sends its key block through here.
    wipe(x, sizeof x);
}

constexpr DWORD kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The 64-byte key block of RFC 2104 XOR'ed with pad into both contexts.
void hmacStart(HmacMd5Context* ctx, const void* key, DWORD keyLength) {
    // The zeros pad a key shorter than 64 bytes. A longer key is replaced by its 16-byte digest,
    // also followed by zeros; one of exactly 64 is used as it is.
    BYTE block[64] = {};
    if (keyLength > 64) {
        Md5Context k;
        Md5Init(&k);
        Md5Update(&k, key, keyLength);
        Md5Final(block, &k);
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    BYTE pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x36;
    Md5Init(&ctx->Inner);
    Md5Update(&ctx->Inner, pad, 64);
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x5c;
    Md5Init(&ctx->Outer);
    Md5Update(&ctx->Outer, pad, 64);
    wipe(block, sizeof block);
    wipe(pad, sizeof pad);
}

} // namespace

extern "C" {

void Md5Init(Md5Context* context) {
    if (context == nullptr)
        return;
    std::memcpy(context->State, kInitial, sizeof kInitial);
    context->Count[0] = context->Count[1] = 0;
    std::memset(context->Buffer, 0, sizeof context->Buffer);
}

void Md5Update(Md5Context* context, const void* data, DWORD length) {
    if (context == nullptr || (data == nullptr && length > 0))
        return;
    const auto* in = static_cast<const BYTE*>(data);
    // The bit count doubles as the fill level of the buffer: its low part divided by 8, modulo 64.
    DWORD used = (context->Count[0] >> 3) & 63;
    // The shift loses the top three bits of length, which go to the high word below: 0x20000000
    // bytes add 0 here and 1 there. A sum smaller than before means a carry.
    DWORD bitsLow = context->Count[0] + (length << 3);
    if (bitsLow < context->Count[0])
        ++context->Count[1];
    context->Count[1] += length >> 29;
    context->Count[0] = bitsLow;
    DWORD room = 64 - used;
    DWORD i = 0;
    // With 60 bytes buffered and 70 arriving, 4 complete the buffer, 64 are hashed straight from
    // the input and 2 stay buffered for the next call.
    if (length >= room) {
        std::memcpy(context->Buffer + used, in, room);
        transform(context->State, context->Buffer);
        for (i = room; i + 63 < length; i += 64)
            transform(context->State, in + i);
        used = 0;
    }
    std::memcpy(context->Buffer + used, in + i, length - i);
}

void Md5Final(BYTE digest[16], Md5Context* context) {
    if (context == nullptr)
        return;
    BYTE bits[8];
    // The count is saved before padding, because the Md5Update calls below change it.
    storeLe(bits, context->Count[0]);
    storeLe(bits + 4, context->Count[1]);
    DWORD used = (context->Count[0] >> 3) & 63;
    // Fills up to 56 bytes modulo 64, leaving 8 for the count, with at least one byte of padding:
    // 55 used gives 1, while 56 used gives 64 and runs into another block.
    DWORD padLength = used < 56 ? 56 - used : 120 - used;
    static const BYTE kPadding[64] = {0x80};
    Md5Update(context, kPadding, padLength);
    Md5Update(context, bits, 8);
    // A null digest skips the output, but the context is still wiped.
    if (digest != nullptr)
        for (int i = 0; i < 4; ++i)
            storeLe(digest + 4 * i, context->State[i]);
    wipe(context, sizeof *context);
}

void HmacMd5Init(HmacMd5Context* context, const void* key, DWORD keyLength) {
    if (context == nullptr || (key == nullptr && keyLength > 0))
        return;
    hmacStart(context, key, keyLength);
}

void HmacMd5Update(HmacMd5Context* context, const void* data, DWORD length) {
    if (context == nullptr)
        return;
    Md5Update(&context->Inner, data, length);
}

// The code is the outer hash over the inner digest. Both contexts are wiped on the way, so the key
// must be set again before the next message.
void HmacMd5Final(BYTE digest[16], HmacMd5Context* context) {
    if (context == nullptr)
        return;
    BYTE inner[16];
    Md5Final(inner, &context->Inner);
    Md5Update(&context->Outer, inner, 16);
    Md5Final(digest, &context->Outer);
    wipe(inner, sizeof inner);
}

void HmacMd5(const void* text, DWORD textLength, const void* key, DWORD keyLength,
             BYTE digest[16]) {
    HmacMd5Context context;
    HmacMd5Init(&context, key, keyLength);
    HmacMd5Update(&context, text, textLength);
    HmacMd5Final(digest, &context);
}

void HmacMd5PrepareKeyState(HmacMd5KeyState* state, const void* key, DWORD keyLength) {
    if (state == nullptr || key == nullptr)
        return;
    // A length of 0 means that the key is NUL-terminated text. The saved state can stand in for
    // the key in computing codes and needs the same secrecy.
    if (keyLength == 0)
        keyLength = static_cast<DWORD>(std::strlen(static_cast<const char*>(key)));
    HmacMd5Context context;
    hmacStart(&context, key, keyLength);
    auto* out = reinterpret_cast<BYTE*>(state->Words);
    const DWORD* words[2] = {context.Inner.State, context.Outer.State};
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 4; ++i) {
            // Words are stored with the highest byte first, whatever the host: inner state in
            // bytes 0 to 15, outer in 16 to 31. HmacMd5InitFromKeyState reads the same layout, so
            // both must change together.
            DWORD w = words[half][i];
            BYTE* p = out + 16 * half + 4 * i;
            p[0] = BYTE(w >> 24);
            p[1] = BYTE(w >> 16);
            p[2] = BYTE(w >> 8);
            p[3] = BYTE(w);
        }
    wipe(&context, sizeof context);
}

void HmacMd5InitFromKeyState(HmacMd5Context* context, const HmacMd5KeyState* state) {
    if (context == nullptr || state == nullptr)
        return;
    const auto* in = reinterpret_cast<const BYTE*>(state->Words);
    Md5Context* halves[2] = {&context->Inner, &context->Outer};
    for (int half = 0; half < 2; ++half) {
        Md5Context* c = halves[half];
        for (int i = 0; i < 4; ++i) {
            const BYTE* p = in + 16 * half + 4 * i;
            c->State[i] = DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | DWORD(p[3]);
        }
        // Must match what hmacStart leaves behind. (512 >> 3) & 63 is 0, so the next Md5Update
        // begins with an empty buffer.
        c->Count[0] = 512; // one 64-byte block hashed
        c->Count[1] = 0;
        std::memset(c->Buffer, 0, sizeof c->Buffer);
    }
}

} // extern "C"
