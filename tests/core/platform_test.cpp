/*
 * Checks which folder getDataFolder picks as the environment changes. Scoped objects set or remove
 * variables and put them back, so the cases do not affect each other or later tests. The fallback
 * is compared with a home folder that the test reads from the user database itself.
 */
#include "core/platform.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace platformTest
{
namespace fs = std::filesystem;

namespace
{
// Sets (a value) or removes (nullopt) one environment variable while alive.
class ScopedVariable
{
public:
    ScopedVariable(const char* variable, const std::optional<std::string>& value) : name(variable)
    {
        // The value is copied before the change, since setenv and unsetenv may invalidate the
        // pointer that getenv returned. A variable that was not set leaves previous empty and is
        // removed again at the end, not set to "".
        if (const char* old = std::getenv(variable))
            previous = old;
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    ~ScopedVariable()
    {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// The account's home as the user database has it, looked up here on its own.
fs::path homeInUserDatabase()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call returns 0 even when the user has no entry, and only found shows that, so both are
    // checked.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    // pw_dir points into buffer; the returned path takes its own copy before buffer goes away.
    return found->pw_dir;
}
} // namespace

// Without any variable that names a folder, the data folder is under the
// account's own home, never in the temporary folder that every user shares.
TEST(Platform, TheDataFolderFollowsTheEnvironmentThenTheAccountsHome)
{
    const fs::path accountHome = homeInUserDatabase();
    ASSERT_FALSE(accountHome.empty()) << "this account has no entry in the user database";
    testSupport::TempFolder tmp("gravelume-platform");
    ScopedVariable tmpdir("TMPDIR", tmp.path.string());
    // GRAVELUME_DATA_DIR wins over the other variables, as the last check shows, so it has to be
    // unset for the cases.
    ScopedVariable explicitFolder("GRAVELUME_DATA_DIR", std::nullopt);
    qdx::core::setDataFolderOverride({});

    const struct
    {
        const char* name;
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> home;
        fs::path expected;
    } cases[] = {
        {"XDG_DATA_HOME", "/data/ann", "/home/ann", "/data/ann/QDX/Gravelume"},
        {"HOME", std::nullopt, "/home/ann", "/home/ann/.local/share/QDX/Gravelume"},
        {"HOME, XDG_DATA_HOME empty", "", "/home/ann", "/home/ann/.local/share/QDX/Gravelume"},
        {"neither", std::nullopt, std::nullopt, accountHome / ".local/share/QDX/Gravelume"},
        {"both empty", "", "", accountHome / ".local/share/QDX/Gravelume"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedVariable xdg("XDG_DATA_HOME", c.xdgDataHome);
        ScopedVariable home("HOME", c.home);
        const auto folder = qdx::core::getDataFolder();
        EXPECT_EQ(folder, c.expected);
        // From a temporary folder /tmp/t, the path /data/ann starts with "..", while a path inside
        // that folder would start with a name of its own.
        const auto inTmp = folder.lexically_relative(tmp.path);
        EXPECT_TRUE(inTmp.empty() || *inTmp.begin() == "..") << folder;
    }

    ScopedVariable set("GRAVELUME_DATA_DIR", "/srv/gravelume");
    EXPECT_EQ(qdx::core::getDataFolder(), fs::path("/srv/gravelume"));
}

} // namespace platformTest
