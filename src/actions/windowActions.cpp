/*
 * Fits or minimises a window and hands links and text to the system. Maximising asks for the user
 * area around the window's present bounds, computes the largest bounds of the same shape and sets
 * them. A link passes through scheme, character and host checks in that order, then has its shell
 * characters encoded, and only then reaches the opener. The two replaceable functions live in
 * static variables without a lock, and an empty one selects JUCE.
 */
#include "actions/windowActions.h"

#include "core/logging.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace windowActions
{

namespace
{
// The variable is built at its first use, so a caller never meets it unconstructed, whatever the
// order in which other static objects are initialised.
UserAreaLookup& userAreaLookup()
{
    static UserAreaLookup lookup;
    return lookup;
}

BrowserOpener& browserOpener()
{
    static BrowserOpener opener;
    return opener;
}

std::optional<juce::Rectangle<int>> juceUserArea(juce::Rectangle<int> windowBounds)
{
    // The false says that the bounds are logical, not physical, pixels.
    const juce::Displays::Display* display =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(windowBounds, false);
    if (display == nullptr)
        return std::nullopt;
    return display->userArea;
}

bool isSchemeCharacter(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which bytes above 0x7f
    // are where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The scheme before the first colon when it is one (a letter, then letters,
// digits, "+", "-" or "."); empty otherwise.
std::string schemeOf(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(text[0])) == 0)
        return {};
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeCharacter))
        return {};
    return text.substr(0, colon);
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Blanks and control characters, also the Unicode ones that end a line: a
// browser or the opener might cut the address there or read the rest as
// something else.
bool hasBlankOrControl(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7f)
            return true;
        // At the last byte the zero stands in for the missing one. It matches none of the ranges
        // below, so a sequence cut short is neither read past the end nor taken for a control
        // character.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) // U+0080 to U+009F
            return true;
        if (c == 0xe2 && next == 0x80 && i + 2 < text.size() &&
            (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            return true; // U+2028, U+2029
    }
    return false;
}

// The host of "//[userinfo@]host[:port]..." after the scheme's colon; empty
// when the address has no authority or the authority no host.
std::string hostOf(const std::string& afterScheme)
{
    // This rfind looks at position 0 only, which makes it a prefix test.
    if (afterScheme.rfind("//", 0) != 0)
        return {};
    const std::size_t end = afterScheme.find_first_of("/?#", 2);
    std::string authority = afterScheme.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    // The last "@" counts, so in "a@b@host" everything before "host" is user information and
    // cannot pass for the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 host contains colons itself, so it is taken from between the brackets before any
    // port is cut off: "[::1]:80" gives "::1". A missing closing bracket counts as no host.
    if (!authority.empty() && authority.front() == '[')
    {
        const std::size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    // Without a colon find gives npos and the whole authority is the host; ":80" leaves an empty
    // one.
    return authority.substr(0, authority.find(':'));
}

// JUCE opens the address with "/bin/sh -c" and the address in double
// quotes, where these characters still act.
std::string withShellCharactersEncoded(const std::string& link)
{
    std::string encoded;
    encoded.reserve(link.size());
    // One pass over the original text: the percent signs added here are not encoded again, and
    // escapes already in the link stay as they are.
    for (const char c : link)
    {
        switch (c)
        {
        case '"':
            encoded += "%22";
            break;
        case '$':
            encoded += "%24";
            break;
        case '\\':
            encoded += "%5C";
            break;
        case '`':
            encoded += "%60";
            break;
        default:
            encoded += c;
        }
    }
    return encoded;
}

std::string shownScheme(const std::string& scheme)
{
    // Bounds the length of the log line: a scheme of 40 characters is cut to 32 and "..." is
    // added.
    constexpr std::size_t longest = 32;
    return scheme.size() <= longest ? scheme : scheme.substr(0, longest) + "...";
}
} // namespace

std::optional<juce::Rectangle<int>> maximisedBounds(juce::Rectangle<int> window, juce::Rectangle<int> userArea)
{
    if (window.getWidth() <= 0 || window.getHeight() <= 0 || userArea.getWidth() <= 0 ||
        userArea.getHeight() <= 0)
        return std::nullopt;
    // Example for an area of 1920 x 1080: a window of 800 x 800 has ratio 1, below the area's
    // 1.78, so it takes the full height and becomes 1080 wide at x offset 420. A window of 1000 x
    // 500 has ratio 2, so it takes the full width and becomes 960 high at y offset 60.
    const double aspect = double(window.getWidth()) / double(window.getHeight());
    const double areaWidth = userArea.getWidth();
    const double areaHeight = userArea.getHeight();
    // Each new size is at most the area's along its axis (the aspect ratio
    // chose that axis), so it converts to int.
    if (areaWidth / areaHeight > aspect)
    {
        const int width = static_cast<int>(std::trunc(areaHeight * aspect));
        return juce::Rectangle<int>(userArea.getX() + (userArea.getWidth() - width) / 2, userArea.getY(), width,
                                    userArea.getHeight());
    }
    const int height = static_cast<int>(std::trunc(areaWidth / aspect));
    return juce::Rectangle<int>(userArea.getX(), userArea.getY() + (userArea.getHeight() - height) / 2,
                                userArea.getWidth(), height);
}

UserAreaLookup setUserAreaLookup(UserAreaLookup lookup)
{
    // The previous function is handed back so that a caller can restore it later.
    return std::exchange(userAreaLookup(), std::move(lookup));
}

void maximise(juce::ResizableWindow* window)
{
    if (window == nullptr)
        return;
    const juce::Rectangle<int> bounds = window->getBounds();
    // A lookup that is set but finds no area leaves the window alone; JUCE's displays are not
    // asked in its place.
    const std::optional<juce::Rectangle<int>> area =
        userAreaLookup() ? userAreaLookup()(bounds) : juceUserArea(bounds);
    if (!area)
        return;
    if (const auto fitted = maximisedBounds(bounds, *area))
        window->setBounds(*fitted);
}

void minimise(juce::ResizableWindow* window)
{
    if (window != nullptr)
        window->setMinimised(true);
}

std::optional<std::string> openableLink(const std::string& text, std::string& refusal)
{
    const std::string scheme = schemeOf(text);
    if (scheme.empty())
    {
        refusal = "it has no scheme";
        return std::nullopt;
    }
    // The reason quotes the scheme and nothing else of the text. schemeOf lets only letters,
    // digits, "+", "-" and "." through, so the quoted part cannot break the log line.
    const std::string named = "its scheme \"" + shownScheme(scheme) + "\"";
    const std::string lower = lowerCase(scheme);
    if (lower != "http" && lower != "https")
    {
        refusal = named + " is not http or https";
        return std::nullopt;
    }
    if (hasBlankOrControl(text))
    {
        refusal = named + " is followed by a blank or control character";
        return std::nullopt;
    }
    // Skips the scheme and its colon, which schemeOf has found. "http:example.org" is refused here
    // because no "//" follows.
    if (hostOf(text.substr(scheme.size() + 1)).empty())
    {
        refusal = named + " is followed by no host";
        return std::nullopt;
    }
    return withShellCharactersEncoded(text);
}

void openLink(const std::string& text)
{
    std::string refusal;
    const std::optional<std::string> link = openableLink(text, refusal);
    if (!link)
    {
        LOG_WARNING("Not opening a link: " << refusal);
        return;
    }
    // The length is given in bytes and the text decoded as UTF-8, so characters outside ASCII
    // arrive intact.
    if (browserOpener())
        browserOpener()(*link);
    else
        juce::URL(juce::String::fromUTF8(link->data(), static_cast<int>(link->size()))).launchInDefaultBrowser();
}

BrowserOpener setBrowserOpener(BrowserOpener opener)
{
    return std::exchange(browserOpener(), std::move(opener));
}

void copyToClipboard(const std::string& text)
{
    juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}

} // namespace windowActions
