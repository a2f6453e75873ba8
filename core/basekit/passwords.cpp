// The stored password forms: sealed under the installation key (reversible)
// and a salted password hash (one-way).
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_internal.h"
#include "platform/root.h"
#include "platform/fd_io.h"

namespace {

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// The overhead sizes the sealed buffer and splits it again, so it must equal the nonce plus the
// tag, 24 + 16 bytes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                  crypto_aead_xchacha20poly1305_ietf_ABYTES ==
              BK_PASSWORD_SEAL_OVERHEAD);

// Binds a sealed text to its use, so it cannot be replayed as another kind of
// secret sealed under the same key.
constexpr char kAssociated[] = "mervane stored password 1";

// Argon2id cost of the one-way form: modest enough that a login check stays
// in the low tens of milliseconds, far above a plain hash for an offline guess.
constexpr unsigned long long kOpsLimit = 2;
// In bytes, so 16 MiB. The hash text records its own costs, so changing these limits leaves stored
// hashes verifiable.
constexpr size_t kMemLimit = 16u * 1024 * 1024;

// sodium_init returns 1 when it has already run, hence the test for 0 or more. The static runs it
// once even with several threads, and a failure is remembered too.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Guards gKeys and stays locked while a key file is read or made, so threads of this process do
// that one at a time.
std::mutex gKeyMutex;
// Entries stay until the process ends, so a changed key file at the same path is noticed only
// after a restart.
std::map<std::string, Key> gKeys; // by key file path, so a changed root finds its own

DWORD errnoError(int err) {
    return Win32FromErrno(err);
}

// Reads a key file that must hold exactly the key.
DWORD readKey(const std::string& path, Key& key) {
    // O_NOFOLLOW makes open fail if the key file itself is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errnoError(errno);
    struct stat st;
    DWORD result = ERROR_SUCCESS;
    if (fstat(fd, &st) != 0) {
        result = errnoError(errno);
    } else if (!MvCheckPrivate(path.c_str(), fd, FALSE)) {
        result = GetLastError(); // another user's key, or one others may replace
    } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size())) {
        result = ERROR_INVALID_DATA;
    } else {
        // read may deliver less than asked, so the loop continues until the key is full. An end of
        // file before that means the file shrank after fstat and counts as invalid data.
        size_t got = 0;
        while (got < key.size()) {
            ssize_t n = ::read(fd, key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                result = n < 0 ? errnoError(errno) : ERROR_INVALID_DATA;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return result;
}

// Makes the key file whole; a key another process published first stands.
DWORD createKey(const std::string& path) {
    Key fresh;
    randombytes_buf(fresh.data(), fresh.size());
    BOOL made = MvCreateFileWhole(path.c_str(), 0600, fresh.data(), fresh.size());
    DWORD result = made ? ERROR_SUCCESS : GetLastError();
    // The new key is wiped even on success: installationKey reads the file back, so that all
    // processes use the key that was really published.
    sodium_memzero(fresh.data(), fresh.size());
    return result == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : result;
}

// Finds the key in the cache, then in the file, and makes one only when the file is missing. The
// caller gets its own copy and must wipe it.
DWORD installationKey(Key& key) {
    if (!sodiumReady())
        return ERROR_DLL_INIT_FAILED;
    std::string path = basekit::passwordKeyPath();
    std::lock_guard lock(gKeyMutex);
    if (auto it = gKeys.find(path); it != gKeys.end()) {
        key = it->second;
        return ERROR_SUCCESS;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    // A folder that does not exist yet is no error here; it is made and checked further down.
    if (!MvCheckRoot() || (stat(dir.c_str(), &st) == 0 && !MvCheckPrivate(dir.c_str(), -1, TRUE)))
        return GetLastError();
    DWORD result = readKey(path, key);
    // Only a missing file leads to a new key. A wrong size or failed check is returned as an
    // error, because passwords sealed under the old key could not be opened with a new one.
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
        if (!MvMakeDirs(dir.c_str(), 0700))
            return GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND;
        if (!MvCheckPrivate(dir.c_str(), -1, TRUE))
            return GetLastError();
        result = createKey(path);
        if (result == ERROR_SUCCESS)
            result = readKey(path, key); // ours, or the one a racing process published
    }
    // Only a key that was read completely is cached, so a failure is tried again at the next call.
    if (result == ERROR_SUCCESS)
        gKeys[path] = key;
    return result;
}

void emptyOut(char* out, DWORD outSize) {
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
}

} // namespace

namespace basekit {

std::string passwordKeyPath() {
    return std::string(MvGetRoot()) + "/keys/password.key";
}

} // namespace basekit

extern "C" {

// Writes '0' followed by the Base64 of nonce, encrypted password and tag. With 8 characters that
// is 40 + 8 = 48 bytes, so 64 Base64 characters, 65 with the '0', and then the NUL.
BOOL ScramblePassword(const char* password, char* out, DWORD outSize) {
    emptyOut(out, outSize);
    if (password == nullptr || out == nullptr)
        return FALSE;
    try {
        size_t n = std::strlen(password);
        // This test alone bounds the copy into out at the end, so the size macro must cover the
        // '0', the Base64 text and the NUL.
        if (n > 0xFFFFFF || outSize < BK_SCRAMBLED_PASSWORD_SIZE(n))
            return FALSE;
        Key key;
        if (DWORD err = installationKey(key); err != ERROR_SUCCESS) {
            SetLastError(err);
            return FALSE;
        }
        std::vector<unsigned char> sealed(BK_PASSWORD_SEAL_OVERHEAD + n);
        unsigned char* nonce = sealed.data();
        // Each call draws a new nonce, since one must not repeat under the same key. The same
        // password therefore gives a different text each time, and stored texts cannot be compared
        // for equality.
        randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        unsigned long long sealedLength = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &sealedLength,
            reinterpret_cast<const unsigned char*>(password), n,
            reinterpret_cast<const unsigned char*>(kAssociated), sizeof kAssociated - 1, nullptr,
            nonce, key.data());
        // Wipes this call's copy; the one in gKeys remains.
        sodium_memzero(key.data(), key.size());
        std::string text = basekit::base64Encode(sealed.data(), sealed.size());
        out[0] = '0';
        std::memcpy(out + 1, text.c_str(), text.size() + 1);
        return TRUE;
    } catch (...) {
        emptyOut(out, outSize);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// For a remote registry key the sealing goes through MvRegSealSecret; otherwise this
// installation's key is used. TRUE in that call asks for sealing, and UnscramblePasswordFor passes
// FALSE for the way back.
BOOL ScramblePasswordFor(HKEY key, const char* password, char* out, DWORD outSize) {
    if (!MvRegIsRemoteKey(key))
        return ScramblePassword(password, out, outSize);
    emptyOut(out, outSize);
    if (password == nullptr || out == nullptr)
        return FALSE;
    DWORD size = outSize;
    LONG rc = MvRegSealSecret(key, TRUE, password, out, &size);
    if (rc != ERROR_SUCCESS) {
        emptyOut(out, outSize);
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}

BOOL UnscramblePasswordFor(HKEY key, const char* stored, char* out, DWORD outSize) {
    if (!MvRegIsRemoteKey(key))
        return UnscramblePassword(stored, out, outSize);
    emptyOut(out, outSize);
    if (stored == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = outSize;
    LONG rc = MvRegSealSecret(key, FALSE, stored, out, &size);
    if (rc != ERROR_SUCCESS) {
        // Clears the whole buffer, not just its first byte, as part of the plain password may
        // already have been written.
        sodium_memzero(out, outSize);
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}

BOOL UnscramblePassword(const char* stored, char* out, DWORD outSize) {
    emptyOut(out, outSize);
    if (stored == nullptr || stored[0] != '0') {
        SetLastError(ERROR_INVALID_PASSWORDNAME);
        return FALSE;
    }
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        auto sealed = basekit::base64Decode(stored + 1);
        if (!sealed) {
            // Not the stored form; 234 would send a caller round the buffer protocol.
            SetLastError(ERROR_INVALID_PASSWORDNAME);
            return FALSE;
        }
        // Keeps the subtraction for n from wrapping. Exactly the overhead is allowed and stands
        // for an empty password.
        if (sealed->size() < BK_PASSWORD_SEAL_OVERHEAD) {
            SetLastError(ERROR_INVALID_PASSWORDNAME);
            return FALSE;
        }
        Key key;
        if (DWORD err = installationKey(key); err != ERROR_SUCCESS) {
            SetLastError(err);
            return FALSE;
        }
        size_t n = sealed->size() - BK_PASSWORD_SEAL_OVERHEAD;
        // The extra byte keeps the buffer non-empty even for an empty password.
        std::vector<unsigned char> plain(n + 1);
        unsigned long long plainLength = 0;
        const unsigned char* nonce = sealed->data();
        // Decryption also checks the tag, so a changed byte, another key or a different
        // kAssociated makes it fail. That text must be the same here as in ScramblePassword.
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plainLength, nullptr,
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            sealed->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(kAssociated), sizeof kAssociated - 1, nonce,
            key.data());
        sodium_memzero(key.data(), key.size());
        // A NUL inside the password would cut the C string short, so such a text is refused like a
        // forged one.
        if (rc != 0 || std::memchr(plain.data(), '\0', plainLength) != nullptr) {
            sodium_memzero(plain.data(), plain.size());
            SetLastError(ERROR_INVALID_PASSWORDNAME); // not sealed under this installation's key
            return FALSE;
        }
        // The seal was valid and only the buffer is too small, hence a different error: 8
        // characters need an outSize of 9.
        if (plainLength + 1 > outSize) {
            sodium_memzero(plain.data(), plain.size());
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(out, plain.data(), plainLength);
        out[plainLength] = '\0';
        sodium_memzero(plain.data(), plain.size());
        return TRUE;
    } catch (...) {
        emptyOut(out, outSize);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// A null argument or an over-long password leaves out untouched; after those checks it is emptied,
// so later failures leave an empty string.
BOOL ScrambleSecretOneWay(const char* password, char* out, DWORD outSize) {
    if (password == nullptr || out == nullptr)
        return FALSE;
    size_t n = std::strlen(password);
    if (n > BK_MAX_ONE_WAY_PASSWORD)
        return FALSE; // out untouched
    emptyOut(out, outSize);
    if (outSize == 0)
        return FALSE;
    if (n == 0)
        return TRUE; // the empty text, which verifies nothing
    if (!sodiumReady())
        return FALSE;
    char hash[crypto_pwhash_STRBYTES];
    // libsodium picks a random salt and puts it into the text with the costs. Equal passwords thus
    // give different hashes, and checking one takes VerifySecretOneWay.
    if (crypto_pwhash_str_alg(hash, password, n, kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    size_t length = std::strlen(hash);
    if (length + 1 > outSize)
        return FALSE;
    std::memcpy(out, hash, length + 1);
    return TRUE;
}

// The last error separates the cases: ERROR_INVALID_PASSWORD for a wrong password or an empty
// stored text, ERROR_INVALID_PASSWORDNAME for a text that is not such a hash.
BOOL VerifySecretOneWay(const char* password, const char* stored) {
    if (password == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (stored == nullptr || stored[0] == '\0') {
        SetLastError(ERROR_INVALID_PASSWORD);
        return FALSE;
    }
    if (std::strncmp(stored, "$argon2", 7) != 0 || std::strlen(stored) >= crypto_pwhash_STRBYTES) {
        SetLastError(ERROR_INVALID_PASSWORDNAME);
        return FALSE;
    }
    if (!sodiumReady()) {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return FALSE;
    }
    size_t n = std::strlen(password);
    // An empty or over-long password cannot have produced a hash in ScrambleSecretOneWay, so it is
    // refused before the costly computation.
    if (n == 0 || n > BK_MAX_ONE_WAY_PASSWORD ||
        crypto_pwhash_str_verify(stored, password, n) != 0) {
        SetLastError(ERROR_INVALID_PASSWORD);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
