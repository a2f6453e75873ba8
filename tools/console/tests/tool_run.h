/*
 * tool_run.h - running a console tool as a program in its tests (tests only).
 *
 * runTool runs a built tool with arguments and captures its output;
 * expectSteps runs a table of command lines in order and compares each one's
 * whole output and exit status, so a table reads as a session at the shell.
 */
#ifndef MERVANE_TOOLS_TOOL_RUN_H
#define MERVANE_TOOLS_TOOL_RUN_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace mvtools_test {

struct ToolResult {
    int status;
    std::string out, err;
};

// The built program's path.
inline std::string toolPath(const std::string& program) {
    return mvtest::binDir() + "/" + program;
}

inline ToolResult runTool(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), toolPath(program));
    ToolResult r;
    r.status = mvtest::runProgram(args, &r.out, &r.err);
    return r;
}

// One command line, its whole output and its exit status.
struct ToolStep {
    std::vector<std::string> args;
    std::string out;
    int status;
};

inline void expectSteps(const std::string& program, const std::vector<ToolStep>& steps) {
    for (const ToolStep& s : steps) {
        ToolResult r = runTool(program, s.args);
        std::string shown;
        for (const std::string& a : s.args)
            shown += " " + a;
        EXPECT_EQ(r.status, s.status) << program << shown;
        EXPECT_EQ(r.out, s.out) << program << shown;
    }
}

// The closing texts of a failed CCommandTool operation.
inline const std::string kFailedWithoutCode = "An error occurred while processing your command.\n";
inline std::string failedWith(int code) {
    return kFailedWithoutCode + "The error code reported was " + std::to_string(code) + ".\n";
}

} // namespace mvtools_test

#endif
