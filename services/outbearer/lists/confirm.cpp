// Confirmation tokens of list joins and leaves: a payload and its MAC under
// the installation's list key, so only the mailbox asked can confirm.
#include "services/outbearer/lists/lists.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fd_io.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "platform/ascii.h"

namespace outbearer {

namespace {

constexpr int64_t kLifetime = 7 * 24 * 3600;
constexpr size_t kMacBytes = 16;
using Key = std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES>;

std::atomic<int64_t> testClock{0};
std::mutex keyLock;

int64_t now() {
    int64_t t = testClock.load();
    return t != 0 ? t : static_cast<int64_t>(::time(nullptr));
}

using mv::ctype::lowerCase;

std::string encode(const unsigned char* data, size_t size) {
    std::vector<char> out(
        sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out.data();
}

bool decode(const std::string& text, std::vector<unsigned char>& out) {
    out.assign(text.size(), 0);
    size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return false;
    out.resize(length);
    return true;
}

bool readKey(const std::string& path, Key& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    return n == static_cast<ssize_t>(key.size());
}

// The key is made once, complete under a private name, and published with
// link(), which keeps the first of two racing processes' keys.
bool installationKey(Key& key) {
    if (sodium_init() < 0)
        return false;
    std::lock_guard guard(keyLock);
    std::string dir = std::string(MvGetRoot()) + "/keys";
    std::string path = dir + "/list-confirm.key";
    if (readKey(path, key))
        return true;
    if (!MvMakeDirs(dir.c_str(), 0700))
        return false;
    // Made whole; a key another process published first stands.
    Key fresh;
    randombytes_buf(fresh.data(), fresh.size());
    bool ok = MvCreateFileWhole(path.c_str(), 0600, fresh.data(), fresh.size()) ||
              GetLastError() == ERROR_ALREADY_EXISTS;
    sodium_memzero(fresh.data(), fresh.size());
    return ok && readKey(path, key);
}

bool mac(const ListContext* context, const std::string& payload, unsigned char out[kMacBytes]) {
    Key key;
    if (!installationKey(key))
        return false;
    std::string message =
        lowerCase(context->Name) + "\n" + lowerCase(context->Domain) + "\n" + payload;
    unsigned char full[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&state, full);
    sodium_memzero(key.data(), key.size());
    std::memcpy(out, full, kMacBytes);
    return true;
}

} // namespace

void SetConfirmClock(int64_t t) {
    testClock = t;
}

std::string MakeConfirmToken(const ListContext* context, const ConfirmRequest& request) {
    std::string plain = std::string(1, static_cast<char>(request.Action)) + "\n" +
                        std::to_string(now() + kLifetime) + "\n" + request.Address + "\n" +
                        request.DisplayName;
    std::string payload =
        encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    unsigned char tag[kMacBytes];
    if (!mac(context, payload, tag))
        return "";
    return payload + "." + encode(tag, sizeof tag);
}

bool CheckConfirmToken(const ListContext* context, const std::string& token,
                       ConfirmRequest* request) {
    size_t dot = token.find('.');
    if (dot == std::string::npos || token.size() > 4096)
        return false;
    std::string payload = token.substr(0, dot);
    std::vector<unsigned char> given, plain;
    if (!decode(token.substr(dot + 1), given) || given.size() != kMacBytes ||
        !decode(payload, plain))
        return false;
    unsigned char expected[kMacBytes];
    if (!mac(context, payload, expected) || sodium_memcmp(expected, given.data(), kMacBytes) != 0)
        return false;
    std::string text(plain.begin(), plain.end());
    size_t a = text.find('\n');
    size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
    size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
    if (a != 1 || c == std::string::npos)
        return false;
    char action = text[0];
    if (action != 'J' && action != 'L' && action != 'j' && action != 'l')
        return false;
    int64_t expires = std::strtoll(text.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    if (expires < now())
        return false;
    request->Action = static_cast<ConfirmAction>(action);
    request->Expires = expires;
    request->Address = text.substr(b + 1, c - b - 1);
    request->DisplayName = text.substr(c + 1);
    return !request->Address.empty();
}

} // namespace outbearer
