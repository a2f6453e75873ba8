// Confirmation tokens of list joins and leaves: a payload and its MAC under
// the installation's list key, so only the mailbox asked can confirm; and
// the list's pending confirmations, so a token acts once, an address is
// asked at most once a day and a list keeps a bounded number of them, a
// full list making room with the records a flood would make first.
#include "services/outbearer/lists/lists.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <queue>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <cstdio>
#include <string>

#include "platform/fd_io.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"
#include "services/outbearer/schedule_time.h"
#include "platform/ascii.h"

namespace outbearer {

namespace {

constexpr int64_t kLifetime = 7 * 24 * 3600;
// A request repeated within this time sends no new confirmation.
constexpr int64_t kRepeatPeriod = 24 * 3600;
constexpr size_t kMacBytes = 16;
using Key = std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES>;

std::atomic<int64_t> testClock{0};
std::atomic<size_t> testBound{0};
std::mutex keyLock;

int64_t now() {
    int64_t t = testClock.load();
    return t != 0 ? t : static_cast<int64_t>(::time(nullptr));
}

size_t bound() {
    size_t b = testBound.load();
    return b != 0 ? b : kMaxPendingConfirmations;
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

// The pending confirmations of a list, one line each in its request
// folder: action, time made, expiry, nonce, address. A line of action 'R'
// with a record's nonce notes that the answer "it is pending" went out for
// it; one of action 'F' that another address (the line's) asked for it; one
// of action 'S' the SMTP client an own JOIN came from (the line's). Readers
// that know no mark match no request with it and drop it with its record.
// Written whole.
using Record = PendingConfirmations::Record;
constexpr char kAnsweredMark = 'R';
constexpr char kForAnotherMark = 'F';
constexpr char kSourceMark = 'S';

std::string pendingPath(const ListContext* c) {
    return BuildListDirectory(c->Server, SpoolPaths.Lists, c->Domain.c_str(), c->Name.c_str()) +
           "-request/confirm.dat";
}

bool isRequestAction(char action) {
    return action == 'J' || action == 'L' || action == 'j' || action == 'l';
}

bool isApproval(char action) {
    return action == 'j' || action == 'l';
}

// How far a record is kept when room must be made, lowest first: requests
// made for another address (a stranger names any address he likes), an
// address's own JOIN, a member's own LEAVE (only members have one), and
// approvals (only an address that confirmed makes one, and a moderator may
// take days to answer it).
enum Standing { ForAnother, OwnJoin, OwnLeave, Approval };

Standing standingOf(const Record& p) {
    if (isApproval(p.Action))
        return Approval;
    if (p.ForAnother)
        return ForAnother;
    return p.Action == 'L' ? OwnLeave : OwnJoin;
}

// Where an own JOIN came from: the SMTP client our receiver took it from,
// else (made here, or a record from before sources were kept) the domain
// of its address. The "@" keeps a domain apart from a client's address.
std::string sourceOf(const Record& p) {
    if (!p.Source.empty())
        return p.Source;
    size_t at = p.Address.rfind('@');
    return at == std::string::npos ? "@" : lowerCase(p.Address.substr(at));
}

// Drops records until at most keep remain, in the order of their standing,
// the oldest of each first. Own JOINs go by source, the one holding most of
// them first: the made-up senders of one flood from a few clients go before
// a newcomer who wrote from elsewhere, whatever domains they make up; a
// flood from about as many clients as the bound is indistinguishable from
// that many newcomers, and its oldest JOINs (his among them) go. A member's
// own LEAVE goes only when own LEAVEs and approvals alone fill the list.
void makeRoom(std::vector<Record>& list, size_t keep) {
    if (list.size() <= keep)
        return;
    size_t excess = list.size() - keep;
    std::vector<bool> drop(list.size(), false);
    auto oldestOf = [&](Standing standing) {
        for (size_t i = 0; i < list.size() && excess > 0; ++i)
            if (!drop[i] && standingOf(list[i]) == standing)
                drop[i] = true, --excess;
    };
    oldestOf(ForAnother);
    if (excess > 0) {
        std::unordered_map<std::string, std::vector<size_t>> bySource;
        for (size_t i = 0; i < list.size(); ++i)
            if (standingOf(list[i]) == OwnJoin)
                bySource[sourceOf(list[i])].push_back(i);
        struct Group {
            const std::vector<size_t>* At;
            size_t Next;
            size_t left() const { return At->size() - Next; }
        };
        // The source with most records left first; of equals, the oldest record.
        auto later = [](const Group& a, const Group& b) {
            return a.left() != b.left() ? a.left() < b.left() : (*a.At)[a.Next] > (*b.At)[b.Next];
        };
        std::priority_queue<Group, std::vector<Group>, decltype(later)> groups(later);
        for (const auto& [source, at] : bySource)
            groups.push(Group{&at, 0});
        while (excess > 0 && !groups.empty()) {
            Group g = groups.top();
            groups.pop();
            drop[(*g.At)[g.Next++]] = true;
            --excess;
            if (g.left() > 0)
                groups.push(g);
        }
    }
    oldestOf(OwnLeave);
    oldestOf(Approval);
    std::vector<Record> kept;
    kept.reserve(keep);
    for (size_t i = 0; i < list.size(); ++i)
        if (!drop[i])
            kept.push_back(std::move(list[i]));
    list = std::move(kept);
}

// The records still in force, in the order they were made; false when the
// file holds more than a list keeps (one written before there was a bound,
// or under a larger one): the oldest make room then.
bool loadPending(const ListContext* c, std::vector<Record>& out) {
    out.clear();
    int fd = ::open(pendingPath(c).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return true;
    std::string data;
    MvReadRest(fd, &data);
    ::close(fd);
    // Room for every line at once: an overgrown file is not moved about.
    out.reserve(static_cast<size_t>(std::count(data.begin(), data.end(), '\n')));
    int64_t t = now();
    struct Mark {
        char Action;
        std::string Nonce, Address;
    };
    std::vector<Mark> marks;
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            break; // a cut last line is no record
        std::string line = data.substr(at, end - at);
        at = end + 1;
        Record p;
        char nonce[64] = "";
        int used = 0;
        long long made = 0, expires = 0;
        if (std::sscanf(line.c_str(), "%c %lld %lld %63s %n", &p.Action, &made, &expires, nonce,
                        &used) != 4 ||
            used <= 0 || static_cast<size_t>(used) >= line.size())
            continue;
        // Expired, or made by a clock set ahead (its end beyond one lifetime
        // from now): forgotten, so it never holds room for long.
        if (expires < t || IsBeyondLargestStep(expires, t, kLifetime))
            continue;
        if (p.Action == kAnsweredMark || p.Action == kForAnotherMark || p.Action == kSourceMark) {
            marks.push_back(Mark{p.Action, nonce, line.substr(static_cast<size_t>(used))});
            continue;
        }
        if (!isRequestAction(p.Action))
            continue;
        p.Made = made;
        p.Expires = expires;
        p.Nonce = nonce;
        p.Address = line.substr(static_cast<size_t>(used));
        out.push_back(std::move(p));
    }
    // Marked before room is made: who asked decides what makes room.
    if (!marks.empty()) {
        std::unordered_map<std::string, Record*> byNonce;
        for (Record& p : out)
            byNonce[p.Nonce] = &p;
        for (Mark& m : marks)
            if (auto found = byNonce.find(m.Nonce); found != byNonce.end()) {
                if (m.Action == kAnsweredMark) {
                    found->second->Answered = true;
                } else if (m.Action == kSourceMark) {
                    found->second->Source = std::move(m.Address);
                } else {
                    found->second->ForAnother = true;
                    found->second->AskedBy = std::move(m.Address);
                }
            }
    }
    bool withinBound = out.size() <= bound();
    makeRoom(out, bound());
    return withinBound;
}

std::string recordLine(char action, const Record& p, const std::string& address) {
    return std::string(1, action) + " " + std::to_string(p.Made) + " " + std::to_string(p.Expires) +
           " " + p.Nonce + " " + address + "\n";
}

bool sameRequest(const Record& p, ConfirmAction action, const std::string& address) {
    return p.Action == static_cast<char>(action) && mv::ascii::equalsNoCase(p.Address, address);
}

// The payload of a token whose MAC holds; false for anything else.
bool parseToken(const ListContext* context, const std::string& token, ConfirmRequest* request) {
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
    size_t n = b == std::string::npos ? b : text.find('\n', b + 1);
    size_t c = n == std::string::npos ? n : text.find('\n', n + 1);
    if (a != 1 || c == std::string::npos)
        return false;
    char action = text[0];
    if (!isRequestAction(action))
        return false;
    int64_t expires = std::strtoll(text.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    if (expires < now())
        return false;
    request->Action = static_cast<ConfirmAction>(action);
    request->Expires = expires;
    request->Nonce = text.substr(b + 1, n - b - 1);
    request->Address = text.substr(n + 1, c - n - 1);
    request->DisplayName = text.substr(c + 1);
    return !request->Address.empty() && !request->Nonce.empty();
}

} // namespace

void SetConfirmClock(int64_t t) {
    testClock = t;
}

int64_t ListRequestClock() {
    return now();
}

void SetPendingConfirmationsBound(size_t records) {
    testBound = records;
}

std::vector<Record>& PendingConfirmations::records() {
    if (!loaded_) {
        loaded_ = true;
        changed_ = !loadPending(context_, records_);
    }
    return records_;
}

bool PendingConfirmations::Repeated(ConfirmAction action, const std::string& address,
                                    bool* answerDue) {
    *answerDue = false;
    int64_t t = now();
    for (Record& p : records())
        if (sameRequest(p, action, address) && p.Made <= t && t - p.Made < kRepeatPeriod) {
            if (!p.Answered) {
                p.Answered = true;
                changed_ = true;
                *answerDue = true;
            }
            return true;
        }
    return false;
}

bool PendingConfirmations::PendingOwn(ConfirmAction action, const std::string& address) {
    for (const Record& p : records())
        if (sameRequest(p, action, address))
            return !p.ForAnother;
    return false;
}

std::string PendingConfirmations::MakeToken(ConfirmRequest& request) {
    if (request.Address.empty() || request.Address.find_first_of("\r\n") != std::string::npos)
        return "";
    std::vector<Record>& list = records();
    unsigned char nonceBytes[9];
    randombytes_buf(nonceBytes, sizeof nonceBytes);
    Record record;
    record.Action = static_cast<char>(request.Action);
    record.Made = now();
    record.Expires = record.Made + kLifetime;
    record.Nonce = encode(nonceBytes, sizeof nonceBytes);
    record.Address = request.Address;
    if (!request.Requester.empty() &&
        !mv::ascii::equalsNoCase(request.Requester, request.Address) &&
        !isApproval(record.Action)) {
        record.ForAnother = true;
        record.AskedBy = request.Requester.find_first_of("\r\n") == std::string::npos
                             ? request.Requester
                             : std::string("?");
    }
    // Only own JOINs are ranked by where they came from.
    if (record.Action == 'J' && !record.ForAnother &&
        request.Source.find_first_of(" \t\r\n") == std::string::npos)
        record.Source = request.Source;
    std::string plain = std::string(1, static_cast<char>(request.Action)) + "\n" +
                        std::to_string(record.Expires) + "\n" + record.Nonce + "\n" +
                        request.Address + "\n" + request.DisplayName;
    std::string payload =
        encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    unsigned char tag[kMacBytes];
    if (!mac(context_, payload, tag))
        return "";
    // The new request replaces an earlier one for the same address; when
    // the list is full it takes its place among the others by its standing,
    // and is refused when all of them stand above it.
    std::vector<Record> before;
    if (list.size() >= bound())
        before = list; // to put back should the new one stand lowest
    std::erase_if(list,
                  [&](const Record& p) { return sameRequest(p, request.Action, request.Address); });
    std::string nonce = record.Nonce;
    list.push_back(std::move(record));
    makeRoom(list, bound());
    if (list.empty() || list.back().Nonce != nonce) {
        list = std::move(before);
        SetLastError(ERROR_BUSY);
        return "";
    }
    changed_ = true;
    request.Nonce = nonce;
    request.Expires = list.back().Expires;
    return payload + "." + encode(tag, sizeof tag);
}

void PendingConfirmations::Use(const ConfirmRequest& request) {
    std::vector<Record>& list = records();
    size_t before = list.size();
    std::erase_if(list, [&](const Record& p) { return p.Nonce == request.Nonce; });
    changed_ = changed_ || list.size() != before;
}

bool PendingConfirmations::Check(const std::string& token, ConfirmRequest* request) {
    if (!parseToken(context_, token, request))
        return false;
    // Only a token still pending acts: one used or replaced is spent.
    for (const Record& p : records())
        if (p.Nonce == request->Nonce && sameRequest(p, request->Action, request->Address))
            return true;
    return false;
}

BOOL PendingConfirmations::Save() {
    if (!changed_)
        return TRUE;
    std::string text;
    for (const Record& p : records_) {
        text += recordLine(p.Action, p, p.Address);
        if (p.Answered)
            text += recordLine(kAnsweredMark, p, p.Address);
        if (p.ForAnother)
            text += recordLine(kForAnotherMark, p, p.AskedBy.empty() ? p.Address : p.AskedBy);
        if (!p.Source.empty())
            text += recordLine(kSourceMark, p, p.Source);
    }
    std::string path = pendingPath(context_);
    std::string dir = path.substr(0, path.rfind('/'));
    if (!MvMakeDirs(dir.c_str(), 0700) ||
        !MvReplaceFile(path.c_str(), nullptr, 0600, text.data(), text.size()))
        return FALSE;
    changed_ = false;
    return TRUE;
}

std::string MakeConfirmToken(const ListContext* context, ConfirmRequest request) {
    PendingConfirmations pending(context);
    std::string token = pending.MakeToken(request);
    return !token.empty() && pending.Save() ? token : "";
}

} // namespace outbearer
