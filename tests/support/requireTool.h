#pragma once

// Tests that need something from outside the build (sox, openssl, sha256sum,
// Debian's python3 with numpy and scipy, the de_DE.UTF-8 locale) skip on a
// developer's machine that lacks it. The test command installs all of them,
// so under CI (the environment variable CI set and not empty) a missing one is
// a broken install step: the test fails instead of being counted as passed.

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testSupport
{

inline bool runningInCI()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// True when the shell finds the program on PATH.
inline bool haveProgram(const std::string& name)
{
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// True when Debian's python3 imports every module of a comma-separated list
// ("numpy, scipy.signal").
inline bool debianPythonImports(const std::string& modules)
{
    return std::system((std::string(debianPython) + " -c 'import " + modules + "' >/dev/null 2>&1").c_str()) ==
           0;
}

} // namespace testSupport

// At the top of a test body or a fixture's SetUp: when `available` is false
// the test skips, or under CI fails, naming `what` is missing.
#define REQUIRE_TOOL(available, what)                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (!(available))                                                                                    \
        {                                                                                                    \
            if (::testSupport::runningInCI())                                                                \
                GTEST_FAIL() << (what) << " is missing (CI is set, and the test command installs it)";       \
            else                                                                                             \
                GTEST_SKIP() << (what) << " is not available";                                               \
        }                                                                                                    \
    } while (false)
