/*
 * command_tool.h - CCommandTool, the shape of a run of the mail-list and
 * domain tools (Roster, Realmtool): parse the command line into one
 * operation and its operands, open what the operation needs, execute it, and
 * report in texts from the tool's string table.
 *
 * Who includes it: tools whose texts follow the CCommandTool ids below. A
 * derived class supplies ParseArguments (usually ParseCommon with its option
 * table and TakeOperands), OpenTarget (usually OpenServer and then its own
 * managers and object) and RunOperation, the routine Execute reports on.
 * RunTool is the program's main: usage and 87 after a failed parse, then the
 * exit code of OpenTarget or Execute as main's status.
 *
 * ShowMessage formats like the system message formatter: %1 to %3 are the
 * inserts, nothing else is touched, and no line end is added (the texts carry
 * theirs). A missing text, or a placeholder without its insert, is a fault of
 * the tool's table: it throws std::logic_error, which RunTool reports on
 * stderr with status 1.
 *
 * Errors: a routine answers false with the reason in the thread's last error;
 * Finish turns that into the closing text and the exit code. The base class
 * closes the server and stops the domain manager it started; a derived class
 * closes what it opened in its own destructor, which runs first.
 * Single-threaded.
 */
#ifndef MERVANE_TOOLS_COMMAND_TOOL_H
#define MERVANE_TOOLS_COMMAND_TOOL_H

#include <span>
#include <string>
#include <vector>

#include "tools/console/console_messages.h"
#include "tools/console/tool_base.h"

namespace mvtools {

// The texts every CCommandTool table holds under these ids.
enum CommandText : unsigned {
    kOneOperation = 2,      // "Only one operation at a time please!!"
    kNoOperation = 3,       // "Please supply an operation."
    kNoMachine = 6,         // "You didn't give me a machine name!!"
    kInvalidArgument = 12,  // "The '%1' argument is invalid."
    kUsage = 13,            // the usage, first part (%1 the program name)
    kUsageMore = 14,        // the usage, second part
    kVersion = 15,          // "Version %1"
    kConnected = 16,        // "Successfully connected to %1."
    kConnectFailed = 17,    // machine, error number
    kDomainVersion = 18,    // the domain manager speaks another version
    kDomainFailed = 19,     // machine, error number
    kFailedWithCode = 22,   // error number
    kDone = 41,             // a line end
    kFailedWithoutCode = 45 // "An error occurred while processing your command."
};

// The operation every CCommandTool numbers 1.
constexpr int kVersionOperation = 1;

// The arguments after the program name, taken one at a time.
class Arguments {
  public:
    Arguments(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + argc) {}
    bool empty() const { return args_.empty(); }
    size_t left() const { return args_.size() - at_; }
    // The next argument into out_r; false (out_r unchanged) when none is left.
    // The argv index of the argument next() handed out last.
    int lastIndex() const { return static_cast<int>(at_); }
    bool next(std::string& out_r) {
        if (at_ >= args_.size())
            return false;
        out_r = args_[at_++];
        return true;
    }

  private:
    std::vector<std::string> args_;
    size_t at_ = 0;
};

// An operation option and the operation it chooses.
struct OperationOption {
    const char* name;
    int operation;
};

class CCommandTool : public MessageSink {
  public:
    explicit CCommandTool(std::span<const MessageText> table) : texts_(table) {}
    ~CCommandTool() override;
    CCommandTool(const CCommandTool&) = delete;
    CCommandTool& operator=(const CCommandTool&) = delete;

    // True when the command line names exactly one operation with its operands.
    virtual bool ParseArguments(int argc, char** argv) = 0;
    // 0 to go on, otherwise the program's exit code.
    virtual DWORD OpenTarget() = 0;
    // Runs the operation (kVersion for the version operation, else
    // RunOperation) and answers the program's exit code (Finish).
    virtual DWORD Execute();

    void ShowMessage(unsigned id, const char* insert1 = nullptr, const char* insert2 = nullptr,
                     const char* insert3 = nullptr) const;

    void show(unsigned id, const char* insert1, const char* insert2) const override {
        ShowMessage(id, insert1, insert2);
    }
    // The error as its bare decimal number.
    void showError(unsigned id, const char* insert1, DWORD code) const override {
        ShowMessage(id, insert1, std::to_string(code).c_str());
    }

  protected:
    // The common parse: options begin with "-" and compare without regard to
    // case; "-version", "-machine" name and each of options; a second
    // operation, an unknown option or a stray word fails with its text. An
    // operation option hands the arguments to TakeOperands.
    bool ParseCommon(int argc, char** argv, std::span<const OperationOption> options);
    // Takes operation's operands from args; false after its own text.
    virtual bool TakeOperands(int operation, Arguments& args) = 0;
    // Runs operation_ (not the version); false with the reason in the last error.
    virtual bool RunOperation() = 0;
    // Whether operation_ may change the server (a lost answer from another
    // machine then says the change may have been made).
    virtual bool ChangesServer() const = 0;

    // A secret operand given as "-": its text from standard input's first
    // line (in hex after kHexSecretsOption); false, refused in words, when
    // no whole line came.
    bool ReadSecret(std::string& value);

    // Opens the server (texts 17/16) and starts the domain manager (19/18);
    // 0 or the exit code. Nothing for the version operation.
    DWORD OpenServer();
    // The closing text and exit code of a routine's result: kDone and 0;
    // without an error code kFailedWithoutCode and 1; else kFailedWithCode
    // and the code.
    DWORD Finish(bool ok) const;
    // Shows kVersion with the suite's version; true.
    bool ShowVersion() const;

    int operation_ = 0;
    std::string machine_;
    std::vector<int> machineAt_; // argv indexes of the "-machine" options
    // A secret operand (a list password): its argv index, -1 when none, and
    // its text, which goes to another machine on the far tool's stdin.
    int secretAt_ = -1;
    std::string secret_;
    bool hexSecrets_ = false;    // a secret given as "-" comes in hex
    bool secretMissing_ = false; // one given as "-" never came whole: refused
    const char* toolName_ = "";  // as RunTool names it
    ServerHandle* server_ = nullptr;
    ManagerInitBlock domainBlock_{};
    bool domainsStarted_ = false;

  private:
    friend int RunTool(CCommandTool& tool, const char* name, int argc, char** argv);
    ConsoleMessages texts_;
};

// A tool's main: parse (usage and 87 on failure), OpenTarget, Execute; the
// result as main's status (exitStatus with name). An operation for another
// machine runs there instead, as the tool name there (far_run.h).
int RunTool(CCommandTool& tool, const char* name, int argc, char** argv);

} // namespace mvtools

#endif
