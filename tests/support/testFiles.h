#pragma once

// Helpers shared by tests that touch files or run the independent oracles
// (sox, sha256sum, openssl, Debian's python3).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace testSupport
{

// A folder of its own, removed with everything in it afterwards.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "gravelume-test")
    {
        std::random_device seed;
        path = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    // Writes bytes to a file in the folder (creating sub-folders) and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const auto target = path / name;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << bytes;
        return target.string();
    }

    std::filesystem::path path;
};

// The standard output of a shell command, or nothing when it fails.
inline std::optional<std::string> runCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string output;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    return pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// Debian's own python3, which sees Debian's numpy and scipy (a pyenv one may
// come first on PATH).
inline const char* debianPython = "/usr/bin/python3";

// Sets an environment variable while it lives (under ctest each test runs in
// a process of its own; run directly, the next test gets the old value back).
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variable, const std::string& value) : name(variable)
    {
        if (const char* old = std::getenv(variable))
            previous = old;
        hadPrevious = std::getenv(variable) != nullptr;
        ::setenv(variable, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (hadPrevious)
            ::setenv(name.c_str(), previous.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name;
    std::string previous;
    bool hadPrevious = false;
};

} // namespace testSupport
