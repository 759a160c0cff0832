/*
 * Turns a child's key into text by visiting the variant with one overload per alternative, so the
 * int 3, the ordinal 3 and the string "3" all read "3".
 */
#include "ui/core/component/componentKey.h"

namespace
{
struct KeyText
{
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const char* text) const
    {
        // Constructing a std::string from a null pointer is undefined.
        return text == nullptr ? std::string() : std::string(text);
    }
    std::string operator()(std::int32_t number) const { return std::to_string(number); }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const AutoAssignedID& id) const { return std::to_string(id.index); }
};
} // namespace

std::string keyToString(const ComponentKey& key)
{
    return std::visit(KeyText{}, key);
}
