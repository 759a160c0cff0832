// gravelume-factory-library: loads the factory library into a running
// stand-in backend (tools/backend-standin) through its control API, so that
// the program started against that stand-in finds the factory content a
// start-up sync merges into every user's library. The library is the one the
// tests use (tests/support/factoryLibrary.h). The account "factory" owns it
// and is created when the stand-in has none. Loading it again replaces the
// same records and moves the factory account's root on.
//
// Exit status: 0 loaded; 2 bad input (no origin, a malformed one, an unknown
// option), one line on standard error; 1 the stand-in could not be reached or
// refused a request, one line saying which.

#include "common/heldStandardError.h"
#include "common/toolOptions.h"

#include "support/backendStandin.h"
#include "support/factoryLibrary.h"
#include "support/libraryFixture.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using render::BadInput;

constexpr const char* usage = "usage: gravelume-factory-library [ORIGIN]";
constexpr const char* help =
    "usage: gravelume-factory-library [ORIGIN]\n"
    "\n"
    "Loads the factory library into the running stand-in backend at ORIGIN\n"
    "(http://HOST:PORT or https://HOST:PORT, without a path), or at the origin in\n"
    "GRAVELUME_BACKEND_ORIGIN when no ORIGIN is given. Creates the account \"factory\"\n"
    "(password \"factory\") that owns it, unless the stand-in has one.\n";

// The origin as given, without trailing "/"; BadInput unless it is a scheme,
// a host and an optional port, which the control paths are appended to.
std::string checkedOrigin(std::string origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    static const std::regex form(R"(https?://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:([0-9]{1,5}))?)");
    std::smatch match;
    const bool valid =
        std::regex_match(origin, match, form) &&
        (!match[3].matched || (std::stoi(match[3].str()) >= 1 && std::stoi(match[3].str()) <= 65535));
    if (!valid)
        throw BadInput("bad origin \"" + origin +
                       "\": expected http://HOST:PORT or https://HOST:PORT, without a path");
    return origin;
}

std::string originFrom(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments)
        if (argument.rfind("-", 0) == 0)
            throw BadInput("unknown option \"" + argument + "\" (" + usage + ")");
    if (arguments.size() > 1)
        throw BadInput("expected at most one origin, got " + std::to_string(arguments.size()) + " arguments");
    if (!arguments.empty())
        return checkedOrigin(arguments.front());
    const char* environment = std::getenv("GRAVELUME_BACKEND_ORIGIN");
    if (environment == nullptr || *environment == '\0')
        throw BadInput(
            "no origin: give the stand-in's origin as the argument or in GRAVELUME_BACKEND_ORIGIN");
    return checkedOrigin(environment);
}

// One control request; the parsed reply, or an error that says what failed.
nlohmann::json control(const std::string& origin, const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr)
{
    const auto reply =
        testSupport::httpRequest(method, origin + "/__test/" + path, body.is_null() ? "" : body.dump(),
                                 {"Content-Type: application/json"});
    if (reply.status == 0)
        throw std::runtime_error("cannot reach a stand-in backend at " + origin + ": " + reply.body);
    if (reply.status != 200)
        throw std::runtime_error(origin + " answered " + std::to_string(reply.status) + " to " + method +
                                 " /__test/" + path +
                                 " (is it a stand-in backend?): " + reply.body.substr(0, 200));
    try
    {
        return reply.body.empty() ? nlohmann::json() : nlohmann::json::parse(reply.body);
    }
    catch (const nlohmann::json::exception&)
    {
        throw std::runtime_error(origin + " answered " + method + " /__test/" + path +
                                 " with something other than JSON: is it a stand-in backend?");
    }
}

render::ToolOutcome run(const std::vector<std::string>& arguments, int /*terminal*/)
{
    const std::string origin = originFrom(arguments);

    // The factory account, made when the stand-in has none.
    std::optional<qdx::core::UUID> owner;
    const auto accounts = control(origin, "GET", "records").at("accounts");
    for (const auto& account : accounts)
        if (account.at("username") == testSupport::factoryAccountName)
            owner = qdx::core::parseUUID(account.at("id").get<std::string>());
    if (!owner)
        owner = qdx::core::parseUUID(control(origin, "POST", "accounts",
                                             {{"username", testSupport::factoryAccountName},
                                              {"password", testSupport::factoryAccountPassword},
                                              {"id", testSupport::factoryAccountId.toString()},
                                              {"profileName", "Factory"}})
                                         .at("id")
                                         .get<std::string>());

    // The owner's root moves on from the counter the stand-in holds now (a
    // new account's root starts at 1), as an update by the factory account
    // would: a client that read the old root cannot write over the new one.
    std::uint32_t counter = 1;
    const auto roots = control(origin, "GET", "records").at("userLibraryRoot");
    for (const auto& root : roots)
        if (root.at("id") == owner->toString())
            counter = root.at("versionCounter").get<std::uint32_t>() + 1;

    const auto built = testSupport::factoryLibrary(*owner).build();
    // Unsigned, as the tests seed libraries: a stand-in's signatures are made
    // with a key of its own, which no build of the program trusts.
    control(origin, "POST", "seed", testSupport::librarySeedDocument(built, {}, counter));

    return {"loaded the factory library into " + origin + ": " + std::to_string(built.nodes.size()) +
                " items with their revisions and " + std::to_string(built.blobs.size()) +
                " blobs, root revision " + built.root().revision.id.toString() + ", owned by \"" +
                testSupport::factoryAccountName + "\" (" + owner->toString() + ")",
            {},
            {}};
}

} // namespace

int main(int argc, char** argv)
{
    return render::runTool("gravelume-factory-library", help, run, argc, argv);
}
