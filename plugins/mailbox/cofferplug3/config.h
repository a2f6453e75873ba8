/*
 * config.h - the RADIUS store's settings: the server-wide key "QorParameters"
 * below the product key (server, secret, mode, wait, cache lifetime,
 * Worldgroup key names, log mask) and the per-domain values of the same key
 * name at the domain's plug-in key path (QorAutoCreate, QorWGSvrHost).
 *
 * The last password the server accepted stands in for the server's answer
 * only for QORPasswordLifetime minutes (a day when missing; 0 turns the
 * stand-in off).
 *
 * A missing or empty shared secret means the store is not configured: no
 * request is ever made with a secret every installation would share. The
 * secret is kept sealed (ScramblePassword); an older installation's clear
 * value still works until the configuration dialog saves it sealed.
 *
 * Who includes it: Cofferplug3's own sources (C++ only).
 * Threads: a Config is read by one thread at a time; loading touches only the
 * hive and the resolver. Errors: Load answers false when the key can neither
 * be opened nor created, leaving the defaults in place.
 * Ownership: the secret is wiped when the object goes.
 */
#ifndef MERVANE_COFFERPLUG3_CONFIG_H
#define MERVANE_COFFERPLUG3_CONFIG_H

#include <string>

#include "helmhub.h"

namespace cofferplug3 {

constexpr const char* kParametersKey = "QorParameters";

// QorSvrFlags bits.
constexpr DWORD kQorMode = 0x1;
constexpr DWORD kWorldgroupKeys = 0x2;

struct Config {
    Config() = default;
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Reads the server-wide settings (creating the key when missing), resolves
    // the server and passes the log mask to Radwarden.
    bool Load(ServerHandle* server);

    bool qorMode() const { return (flags & kQorMode) != 0; }
    // Worldgroup keys count only together with Qor Mode.
    bool worldgroupMode() const { return (flags & (kQorMode | kWorldgroupKeys)) == 3; }
    bool secretConfigured() const { return !sharedSecret.empty(); }

    std::string serverHost;
    DWORD serverAddress = 0; // IPv4, network order; 0: none
    DWORD serverPort = 0;    // host order; 0: Radwarden's default
    std::string sharedSecret;
    DWORD secretError = 0; // the key file's error when the stored secret could not be opened
    DWORD flags = 0;
    DWORD wait = 5000;       // ms
    DWORD cacheLifetime = 5; // minutes
    // QORPasswordLifetime: minutes after the server last accepted a password
    // that it may stand in while the server gives no usable answer; 0: never.
    DWORD passwordLifetime = 1440;
    std::string worldgroupHost;
    std::string mailKey = "MERVANE";
    std::string mailCopyKey = "VEVUROD";
    std::string pop3Key = "MERVANE";
    std::string imap4Key = "QORIMAP4";
    std::string notMailKey = "NOMERVANE";
    std::string rejectKey = "QORREJECT";
    std::string deleteKey = "QORDELETE";
    DWORD logLevels = 65;
    std::string programName;
    std::string nasIdentifier;
};

// The shared secret from its stored text (wiped by the caller). A text that
// opens under the installation's key is the sealed form; one that does not
// (ERROR_INVALID_PASSWORDNAME: no sealed form, or its tag does not check, which
// a clear text passes only by chance of 2^-128) is an older installation's
// clear secret, taken as it stands. false with the secret empty and the last
// error set when the key file cannot be read.
bool OpenSharedSecret(const std::string& stored, std::string& secret);

// The IPv4 address (network order) of a dotted address or host name; 0 for
// an empty text, a failed lookup or the all-ones address.
DWORD ResolveHost(const std::string& host);

// The running program's file name without folder and extension.
std::string ProgramName();

// QorAutoCreate of the domain's key: nonzero allows creation on demand.
bool AutoCreateAllowed(ServerHandle* server, const char* domain);

// The Worldgroup host of a domain ("" outside Worldgroup mode): the domain's
// QorWGSvrHost, else the default domain's.
std::string WorldgroupHostOf(ServerHandle* server, const Config& config, const std::string& domain);

} // namespace cofferplug3

#endif
