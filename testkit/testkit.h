/*
 * testkit.h - what every test program of the suite shares (tests only).
 *
 * TempRoot makes a private root folder for one test and points the process at
 * it (MvSetRoot), so tests never share a hive, spool or run folder and can run
 * in parallel; it removes the folder when it goes. PluginFolder makes a
 * private plug-in folder holding links to the named built plug-ins, so a test
 * sees exactly the plug-ins it asks for. The hive helpers read and write
 * values below HKEY_LOCAL_MACHINE of the current root, and seedServer makes
 * that root look like an installed server.
 */
#ifndef MERVANE_TESTKIT_H
#define MERVANE_TESTKIT_H

#include <string>
#include <vector>

#include "platform/registry.h"

namespace mvtest {

class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

// A folder of links to built plug-ins ("Cofferplug0", "cram", or a test-only
// plug-in), set as MERVANE_PLUGIN_DIR while the object lives.
class PluginFolder {
  public:
    explicit PluginFolder(const std::vector<std::string>& plugins);
    ~PluginFolder();
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;
    const std::string& path() const { return path_; }
    void add(const std::string& plugin, const std::string& asName = "");

  private:
    std::string path_;
};

std::string buildDir();    // the CMake build folder
std::string binDir();      // where the suite's programs are built
std::string makeTempDir(); // a fresh private folder under TMPDIR
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// The texts of the files in folder whose names start with prefix, joined in
// the folder's order ("" when there are none), e.g. a root's error logs.
std::string readFilesStartingWith(const std::string& folder, const std::string& prefix);
// A TCP port free on every address, outside the range the kernel gives
// outgoing connections and claimed against other tests until this process ends.
int freePort();
// Runs a program (no shell) and returns its exit status (-1 when it could not
// run, 128+N when killed by signal N); stdout and stderr are captured.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr);
// The same with a time limit: a program still running after timeoutMs is
// killed (status 128+9); what it wrote so far is captured.
int runProgramWithin(const std::vector<std::string>& argv, int timeoutMs,
                     std::string* out = nullptr, std::string* err = nullptr);
// The processes of this user, other than this one, whose environment sets
// MERVANE_ROOT to root.
std::vector<pid_t> processesOfRoot(const std::string& root);
// Kills every process of this user (this one excepted) that runs with
// MERVANE_ROOT set to root, and waits a few seconds for them to go: what a
// service test calls on the way out, whatever failed.
void killProcessesOfRoot(const std::string& root);

// Hive helpers on paths below HKEY_LOCAL_MACHINE. A write that fails fails the
// running test; a read of a missing key or value answers "" or 0 with *found
// false.
std::string productKey(const std::string& sub = ""); // MV_PRODUCT_KEY, or a key below it
void createKey(const std::string& path);
bool keyExists(const std::string& path);
void setValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size);
void setString(const std::string& path, const char* name, const std::string& text);
void setDword(const std::string& path, const char* name, DWORD value);
// Turns on every logging flag of the product's Logging key (the secret
// masking tests: nothing may leak through any of them).
void enableEveryLoggingFlag();
// The value's bytes, whatever their length.
std::string readValue(const std::string& path, const char* name, bool* found = nullptr,
                      DWORD* type = nullptr);
std::string readString(const std::string& path, const char* name, bool* found = nullptr);
// 0 unless the value is four bytes long.
DWORD readDword(const std::string& path, const char* name, bool* found = nullptr);

// Makes the current root an installed server: the product key with
// RegistryFormatVersion 3, MaxSmtpRecipients 1,000 (as scripts/run seeds a
// fresh root) and, unless defaultDomain is null, DefaultDomainName;
// and a key for each of services (a name below MV_SERVICES_KEY, or a path such
// as "Outbearer\\Parameters"), the delivery agent's being what every open of
// the configuration needs.
void seedServer(const std::vector<std::string>& services = {"Outbearer"},
                const char* defaultDomain = "main.test");

// An `mvreg import` file holding an alias table of count entries,
// a1@example.test ... each mapped to t@example.test.
std::string aliasTableExport(int count);

// Puts garbage in place of a database file (a new inode, its logs removed),
// as a damaged copy put back by an operator leaves it.
void replaceWithGarbage(const std::string& file);

// Writes dir/ssh, a stand-in for ssh that drops ssh's options and the host,
// sets MERVANE_ROOT to root and puts the suite's programs first in PATH, then
// runs body ($1 is the far command line), and names it in MERVANE_SSH. Its
// own log (-E, as ssh keeps it at -v) says it logged on and sent the
// command; a body that calls `refuse MESSAGE` ends as ssh does before any
// session instead (255, its log holding only the connection and MESSAGE).
void useFakeSsh(const std::string& dir, const std::string& root,
                const std::string& body = "exec sh -c \"$1\"");

} // namespace mvtest

#endif
