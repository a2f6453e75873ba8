/*
 * testkit.h - what every test program of the suite shares (tests only).
 *
 * TempRoot makes a private root folder for one test and points the process at
 * it (MvSetRoot), so tests never share a hive, spool or run folder and can run
 * in parallel; it removes the folder when it goes. PluginFolder makes a
 * private plug-in folder holding links to the named built plug-ins, so a test
 * sees exactly the plug-ins it asks for.
 */
#ifndef MERVANE_TESTKIT_H
#define MERVANE_TESTKIT_H

#include <string>
#include <vector>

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
int freePort(); // a loopback TCP port free right now
// Runs a program (no shell) and returns its exit status (-1 when it could not
// run, 128+N when killed by signal N); stdout and stderr are captured.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr);
// The same with a time limit: a program still running after timeoutMs is
// killed (status 128+9); what it wrote so far is captured.
int runProgramWithin(const std::vector<std::string>& argv, int timeoutMs,
                     std::string* out = nullptr, std::string* err = nullptr);
// Kills every process of this user (this one excepted) that runs with
// MERVANE_ROOT set to root, and waits a few seconds for them to go: what a
// service test calls on the way out, whatever failed.
void killProcessesOfRoot(const std::string& root);

} // namespace mvtest

#endif
