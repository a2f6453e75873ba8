/*
 * ascii.h - case-insensitive comparison and lower-casing of byte strings,
 * and the value of a base64 digit, shared so modules stop carrying their own
 * copies.
 *
 * Who includes it: any C++ module (header only, nothing to link). Two
 * families with the same names: mv::ascii folds only A-Z, whatever the
 * locale; mv::ctype folds through std::tolower, as strcasecmp does, so it
 * follows the process's LC_CTYPE. Our programs never change LC_CTYPE, where
 * both agree, but a host that loads a library may; a caller keeps the family
 * whose folding it relies on. Strings are compared byte by byte over their
 * full length (an embedded NUL is an ordinary byte). No state, any thread,
 * no errors; lowerCase returns a new string owned by the caller.
 */
#ifndef MERVANE_PLATFORM_ASCII_H
#define MERVANE_PLATFORM_ASCII_H

#include <cctype>
#include <string>
#include <string_view>

namespace mv {

namespace detail {

// The three operations over one way of lowering a byte.
template <char (*Lower)(char)> struct NoCase {
    static constexpr bool equals(std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (Lower(a[i]) != Lower(b[i]))
                return false;
        return true;
    }
    static constexpr bool startsWith(std::string_view text, std::string_view prefix) {
        return text.size() >= prefix.size() && equals(text.substr(0, prefix.size()), prefix);
    }
    static std::string lowered(std::string_view text) {
        std::string out(text);
        for (char& c : out)
            c = Lower(c);
        return out;
    }
};

} // namespace detail

namespace ascii {

constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr auto equalsNoCase = detail::NoCase<lower>::equals;
constexpr auto startsWithNoCase = detail::NoCase<lower>::startsWith;
constexpr auto lowerCase = detail::NoCase<lower>::lowered;

// The value (0 to 63) of a base64 digit, or -1. The alphabet's last digit
// is '/' in MIME and ',' in IMAP's modified UTF-7 folder names.
constexpr int base64Digit(unsigned char c, char sixtyThird = '/') {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == static_cast<unsigned char>(sixtyThird))
        return 63;
    return -1;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ascii

namespace ctype {

inline char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
constexpr auto equalsNoCase = detail::NoCase<lower>::equals;
constexpr auto startsWithNoCase = detail::NoCase<lower>::startsWith;
constexpr auto lowerCase = detail::NoCase<lower>::lowered;

} // namespace ctype

} // namespace mv

#endif
