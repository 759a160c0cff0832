#include "ui/core/component/uiString.h"

#include <cstring>

namespace
{
struct TextOf
{
    std::string_view operator()(std::monostate) const { return {}; }
    std::string_view operator()(const char* text) const
    {
        return text == nullptr ? std::string_view() : text;
    }
    // An owned text with a zero byte inside reads, like a literal, up to it.
    std::string_view operator()(const std::string& text) const { return text.c_str(); }
};
} // namespace

std::string_view UIString::view() const
{
    return std::visit(TextOf{}, value);
}

std::uint64_t UIString::hash() const
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : view())
    {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}
