#pragma once

// The test command's JACK server: one server with the dummy driver (no sound
// card), started for the sanitizer run (scripts/test; scripts/with-test-display
// for a local run) under a name of its own, which JACK_DEFAULT_SERVER names.
// Tests that use it begin with REQUIRE_AUDIO_SERVER(): without it they skip
// locally and fail under CI. Their suites hold the "audio-server" lock
// (tests/CMakeLists.txt).

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testSupport
{

// A JACK tool's command line that never starts a server of its own.
inline std::string jackCommand(const std::string& arguments)
{
    return "JACK_NO_START_SERVER=1 " + arguments;
}

// The ports of the server ("client:port"), or nothing when it does not answer.
inline std::optional<std::vector<std::string>> jackPorts()
{
    const auto listing = runCommand(jackCommand("jack_lsp 2>/dev/null"));
    if (!listing.has_value())
        return std::nullopt;
    std::vector<std::string> ports;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ports.push_back(line);
    return ports;
}

// The server that JACK_DEFAULT_SERVER names answers, and the tools are there.
inline bool haveAudioServer()
{
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name != nullptr && *name != '\0' && haveProgram("jack_lsp") && haveProgram("jack_metro") &&
           haveProgram("jack_rec") && haveProgram("jack_connect") && jackPorts().has_value();
}

} // namespace testSupport

#define REQUIRE_AUDIO_SERVER()                                                                               \
    REQUIRE_TOOL(::testSupport::haveAudioServer(),                                                           \
                 "the test JACK server (JACK_DEFAULT_SERVER; scripts/test starts jackd) with its tools")
