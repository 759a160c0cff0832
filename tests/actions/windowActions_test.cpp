#include "actions/windowActions.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace windowActions_test
{

using Bounds = juce::Rectangle<int>;

// The window's bounds enlarged to the user area keep the window's aspect
// ratio, fill the area along one axis and are centred along the other; an
// area away from the origin moves the result with it. Sizes that would
// divide by zero, or give a size that is no number, change nothing.
TEST(WindowActions, MaximisedBoundsFitTheUserAreaAtTheWindowsAspectRatio)
{
    struct Case
    {
        const char* label;
        Bounds window;
        Bounds area;
        std::optional<Bounds> expected;
    };
    const std::vector<Case> cases = {
        {"wide area: full height, centred across", {40, 30, 1372, 852}, {0, 0, 1920, 1040}, Bounds{123, 0, 1674, 1040}},
        {"square-ish area: full width, centred down", {40, 30, 1372, 852}, {0, 0, 1280, 1024}, Bounds{0, 115, 1280, 794}},
        {"wide area right of the first display", {1950, 40, 1372, 852}, {1920, 30, 1920, 1040},
         Bounds{2043, 30, 1674, 1040}},
        {"square-ish area left of the origin", {-1000, 200, 1372, 852}, {-1280, 100, 1280, 1024},
         Bounds{-1280, 215, 1280, 794}},
        {"same aspect ratio: the whole area", {0, 0, 800, 400}, {0, 0, 1920, 960}, Bounds{0, 0, 1920, 960}},
        {"a window of height 0", {0, 0, 1372, 0}, {0, 0, 1920, 1040}, std::nullopt},
        {"a window of width 0", {0, 0, 0, 852}, {0, 0, 1920, 1040}, std::nullopt},
        {"a user area of width 0", {0, 0, 1372, 852}, {0, 0, 0, 1040}, std::nullopt},
        {"a user area of height 0", {0, 0, 1372, 852}, {0, 0, 1920, 0}, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(windowActions::maximisedBounds(c.window, c.area), c.expected);
    }
}

// Replaces the browser opener for one test with one that notes what it got.
class RecordingOpener
{
public:
    RecordingOpener()
        : previous(windowActions::setBrowserOpener([this](const std::string& url) { opened.push_back(url); }))
    {
    }
    ~RecordingOpener() { windowActions::setBrowserOpener(std::move(previous)); }
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    std::vector<std::string> opened;

private:
    windowActions::BrowserOpener previous;
};

// Only absolute http and https addresses with a host reach the opener, the
// scheme in any case; everything else is refused with one WARNING that names
// the scheme or says there is none, and nothing is opened. The characters a
// shell acts on inside double quotes reach the opener percent-encoded: JUCE
// hands the address to one.
TEST(WindowActions, OnlyWebAddressesWithAHostReachTheBrowser)
{
    struct Case
    {
        std::string text;
        std::string opened;  // empty: refused
        std::string warning; // after "WARNING: Not opening a link: "
    };
    const std::vector<Case> cases = {
        {"https://example.org/x", "https://example.org/x", ""},
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8000/", ""},
        {"HTTPS://EXAMPLE.ORG", "HTTPS://EXAMPLE.ORG", ""},
        {"https://user@[::1]:8443/a?b=c#d", "https://user@[::1]:8443/a?b=c#d", ""},
        {"https://example.org/$(id)`id`\\\"", "https://example.org/%24(id)%60id%60%5C%22", ""},
        {"file:///etc/passwd", "", "its scheme \"file\" is not http or https"},
        {"javascript:alert(1)", "", "its scheme \"javascript\" is not http or https"},
        {"ftp://host/x", "", "its scheme \"ftp\" is not http or https"},
        {"docs/manual.html", "", "it has no scheme"},
        {"", "", "it has no scheme"},
        {"https://", "", "its scheme \"https\" is followed by no host"},
        {"https://user@/path", "", "its scheme \"https\" is followed by no host"},
        {"https:example.org", "", "its scheme \"https\" is followed by no host"},
        {"https://example.org/a\nb", "", "its scheme \"https\" is followed by a blank or control character"},
        {"https://example.org/a b", "", "its scheme \"https\" is followed by a blank or control character"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        RecordingOpener opener;
        testSupport::LogLines log;
        windowActions::openLink(c.text);
        std::vector<std::string> warnings;
        for (const std::string& line : log.all())
            warnings.push_back(line.substr(0, line.rfind(" (")));
        if (c.warning.empty())
        {
            EXPECT_EQ(opener.opened, std::vector<std::string>{c.opened});
            EXPECT_TRUE(warnings.empty());
        }
        else
        {
            EXPECT_TRUE(opener.opened.empty());
            EXPECT_EQ(warnings, std::vector<std::string>{"WARNING: Not opening a link: " + c.warning});
        }
    }
}

} // namespace windowActions_test
