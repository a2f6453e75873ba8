// xtext encoding and decoding of DSN addresses and envelope ids.
#include "postkit_smtp.h"

#include "basekit.h"

// Converts text to and from a printable form in which a byte outside 33 to 126, a plus or an
// equals sign becomes "+" and two hex digits, a space giving "+20". Both directions end the output
// with a null, stop when it is full, and turn a null source into an empty string.
extern "C" void EncodeXtext(const char* source, char* destination, DWORD size) {
    if (destination == nullptr || size == 0)
        return;
    DWORD used = 0;
    for (const char* p = source; p != nullptr && *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 33 || byte > 126 || byte == '+' || byte == '=') {
            // Three characters and the ending null must fit, so an escape is never split.
            if (used + 4 > size)
                break;
            destination[used++] = '+';
            destination[used++] = ValueToHexDigit(byte >> 4);
            destination[used++] = ValueToHexDigit(byte & 0x0F);
        } else {
            if (used + 2 > size)
                break;
            destination[used++] = static_cast<char>(byte);
        }
    }
    destination[used] = '\0';
}

extern "C" void DecodeXtext(const char* source, char* destination, DWORD size) {
    if (destination == nullptr || size == 0)
        return;
    DWORD used = 0;
    for (const char* p = source; p != nullptr && *p != '\0' && used + 1 < size; ++p) {
        if (*p != '+') {
            destination[used++] = *p;
            continue;
        }
        int high = HexDigitToValue(static_cast<unsigned char>(p[1]));
        // The second digit is read only after a valid first, so a "+" ending the text is not read
        // past.
        int low = high < 0 ? -1 : HexDigitToValue(static_cast<unsigned char>(p[2]));
        if (low < 0)
            break; // a malformed element ends the text
        destination[used++] = static_cast<char>(high << 4 | low);
        p += 2;
    }
    destination[used] = '\0';
}
