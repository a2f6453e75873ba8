// Base64, hex digits, the hex-dump line, MD5 and HMAC-MD5 against the RFC vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "basekit.h"

namespace {

// Writes two lowercase digits per byte, high nibble first, so 0x0C becomes "0c" with its leading
// zero kept. The digests in the tests below are compared as text in this form.
std::string hex(const BYTE* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += "0123456789abcdef"[p[i] >> 4];
        s += "0123456789abcdef"[p[i] & 15];
    }
    return s;
}

// Hashes the text with a single update, which makes it the reference that the piecewise feeding in
// the MD5 suite is compared with.
std::string md5(const std::string& text) {
    Md5Context c;
    Md5Init(&c);
    Md5Update(&c, text.data(), static_cast<DWORD>(text.size()));
    BYTE d[16];
    Md5Final(d, &c);
    return hex(d, 16);
}

std::string hmac(const std::string& text, const std::string& key) {
    BYTE d[16];
    HmacMd5(text.data(), static_cast<DWORD>(text.size()), key.data(),
            static_cast<DWORD>(key.size()), d);
    return hex(d, 16);
}

TEST(Base64, EncodesLengthsZeroToSevenWithinExactRoom) {
    const char* expected[] = {"",         "QQ==",     "QUI=",     "QUJD",
                              "QUJDRA==", "QUJDREU=", "QUJDREVG", "QUJDREVGRw=="};
    const char data[] = "ABCDEFG";
    for (DWORD n = 0; n <= 7; ++n) {
        // The room asked for: 4*(n/3)+5 for n > 0 (a whole spare group after
        // the last complete one), 1 for n = 0; one byte less is refused.
        DWORD need = n == 0 ? 1 : 4 * (n / 3) + 5;
        char out[32];
        // The filler makes a missing terminator show up, since the comparison would then run on
        // into the x bytes.
        std::memset(out, 'x', sizeof out);
        ASSERT_TRUE(EncodeBase64(data, n, out, need)) << n;
        EXPECT_STREQ(out, expected[n]);
        // An empty input needs one byte for the null, so the refusal is tried from n = 1 on.
        if (need > 1) {
            std::memset(out, 'x', sizeof out);
            EXPECT_FALSE(EncodeBase64(data, n, out, need - 1)) << n;
            EXPECT_EQ(out[0], 'x') << "wrote before refusing, length " << n;
        }

        // The length goes in as the capacity of the output and comes back as the number of bytes
        // decoded, so it must be set again before each call.
        DWORD length = 16;
        BYTE decoded[16];
        ASSERT_TRUE(DecodeBase64(expected[n], decoded, &length)) << n;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), std::string(data, n));
    }
}

TEST(Base64, RoomRulesKeptAndNoWritePastCapacity) {
    char out[16];
    // Five bytes would hold "QUJD" and its null, yet the call is refused because the room rule
    // asks for 9.
    EXPECT_FALSE(EncodeBase64("abc", 3, out, 5));
    EXPECT_TRUE(EncodeBase64("abc", 3, out, 9));
    EXPECT_FALSE(EncodeBase64("a", 1, out, 3)); // once overflowed its buffer
    EXPECT_FALSE(EncodeBase64("ab", 2, out, 3));

    BYTE guarded[8];
    std::memset(guarded, 0xEE, sizeof guarded);
    DWORD length = 6;
    // "QUJD" decodes to 3 bytes, but a capacity of 6 is refused and 7 accepted: the decoder wants
    // more room than it fills.
    EXPECT_FALSE(DecodeBase64("QUJD", guarded, &length));
    length = 7;
    EXPECT_TRUE(DecodeBase64("QUJD", guarded, &length));
    EXPECT_EQ(length, 3u);
    for (DWORD capacity = 0; capacity < 3; ++capacity) {
        std::memset(guarded, 0xEE, sizeof guarded);
        length = capacity;
        EXPECT_FALSE(DecodeBase64("QUJD", guarded, &length));
        // Checking starts at index capacity, so a refused call may have written below its capacity
        // but not at or beyond it.
        for (DWORD i = capacity; i < sizeof guarded; ++i)
            EXPECT_EQ(guarded[i], 0xEE) << "capacity " << capacity;
    }
}

TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {{"QUJD\r\nREVG", "ABC"},
                 {"QUJDRA==", "ABCD"},
                 {"QQ", "A"},
                 {"Q", ""},
                 {"QUJD RA==", "ABC"},
                 {"", ""}};
    // Stopping early still counts as success, so callers must look at the length. "QQ" carries 12
    // bits and yields one byte, "Q" carries 6 bits and yields none, and in "QUJD RA==" what
    // follows the space is dropped.
    for (const auto& c : cases) {
        BYTE out[32];
        DWORD length = sizeof out;
        ASSERT_TRUE(DecodeBase64(c.text, out, &length)) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes) << c.text;
    }
}

TEST(Hex, DigitsAndDumpLine) {
    EXPECT_EQ(HexDigitToValue('7'), 7);
    EXPECT_EQ(HexDigitToValue('F'), 15);
    // Uppercase digits alone are accepted; a lowercase one gives -1 like any foreign character.
    EXPECT_EQ(HexDigitToValue('a'), -1);
    EXPECT_EQ(HexDigitToValue('G'), -1);
    // The high nibble is ignored: 0x1C counts as 0xC.
    EXPECT_EQ(ValueToHexDigit(0x1C), 'C');

    char line[BK_HEX_DUMP_LINE_SIZE + 4];
    FormatHexDumpLine("A\x01 z\x7f", 5, line);
    // A byte takes three columns, so the 11 missing ones leave 11*3 = 33 spaces and the text
    // column stays aligned. The control byte 0x01 and 0x7F print as dots, while the space prints
    // as itself.
    EXPECT_EQ(std::string(line), "41 01 20 7A 7F " + std::string(33, ' ') + " A. z.\r\n");
    BYTE full[16];
    for (int i = 0; i < 16; ++i)
        full[i] = static_cast<BYTE>('a' + i);
    FormatHexDumpLine(full, 16, line);
    // A line of 16 bytes must fill the constant exactly, with the terminating null counted in.
    EXPECT_EQ(std::strlen(line) + 1, static_cast<size_t>(BK_HEX_DUMP_LINE_SIZE));
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 62-character text leaves too little room in its 64-byte block for the padding and the
    // length, so it needs a second block; the 80-character text crosses a block border by itself.
    for (const auto& c : cases)
        EXPECT_EQ(md5(c.text), c.digest) << c.text;

    // Fed in pieces across block borders, and wiped afterwards.
    std::string text(200, 'm');
    Md5Context ctx;
    Md5Init(&ctx);
    // Steps of 7 do not divide 64, so the piece at offset 63 spans two blocks. The last piece is
    // shorter: 200 = 28*7 + 4.
    for (size_t i = 0; i < text.size(); i += 7)
        Md5Update(&ctx, text.data() + i, static_cast<DWORD>(std::min<size_t>(7, text.size() - i)));
    BYTE d[16];
    Md5Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), md5(text));
    Md5Context zero = {};
    // Since the final step must leave the context zeroed, a context has to go through Md5Init
    // again before it is reused.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(HmacMd5, Rfc2104AndLongKeys) {
    EXPECT_EQ(hmac("what do ya want for nothing?", "Jefe"), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hmac("Hi There", std::string(16, '\x0b')), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hmac(std::string(50, '\xdd'), std::string(16, '\xaa')),
              "56be34521d144c88dbb8c733f0e8b3f6");
    // RFC 2202: a key longer than the block is hashed first.
    std::string longKey(80, '\xaa');
    EXPECT_EQ(hmac("Test Using Larger Than Block-Size Key - Hash Key First", longKey),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    BYTE keyDigest[16];
    Md5Context c;
    Md5Init(&c);
    Md5Update(&c, longKey.data(), 80);
    Md5Final(keyDigest, &c);
    // The 80-byte key and its 16-byte MD5 digest must act as the same key.
    EXPECT_EQ(hmac("payload", longKey),
              hmac("payload", std::string(reinterpret_cast<char*>(keyDigest), 16)));
}

TEST(HmacMd5, CramMd5ThroughTheKeyState) {
    const char secret[] = "tanstaaftanstaaf";
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    const char* expected = "b913a602c7eda7a495b4e6e7334d3890";
    EXPECT_EQ(hmac(challenge, secret), expected);

    // Both lengths must give the same result: with length 0 the key is taken up to its null. The
    // array size counts that null, hence the minus one.
    for (DWORD keyLength : {DWORD(0), DWORD(sizeof secret - 1)}) {
        HmacMd5KeyState state;
        HmacMd5PrepareKeyState(&state, secret, keyLength);
        HmacMd5Context ctx;
        HmacMd5InitFromKeyState(&ctx, &state);
        HmacMd5Update(&ctx, challenge.data(), static_cast<DWORD>(challenge.size()));
        BYTE d[16];
        HmacMd5Final(d, &ctx);
        EXPECT_EQ(hex(d, 16), expected) << keyLength;
    }

    // The state is stored most significant byte first: the inner state of an
    // empty key starts with MD5 of 64 bytes of 0x36, first word big-endian.
    HmacMd5KeyState empty;
    HmacMd5PrepareKeyState(&empty, "", 0);
    Md5Context inner;
    Md5Init(&inner);
    BYTE ipad[64];
    std::memset(ipad, 0x36, sizeof ipad);
    // Exactly one block is fed, so the state words are already updated and no final step is
    // needed, which would add padding and wipe them.
    Md5Update(&inner, ipad, 64);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(empty.Words);
    // Shifting picks the bytes out by value, so the check on the stored order does not depend on
    // the byte order of the host.
    EXPECT_EQ(bytes[0], BYTE(inner.State[0] >> 24));
    EXPECT_EQ(bytes[3], BYTE(inner.State[0]));
}

} // namespace
