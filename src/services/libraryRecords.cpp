/*
 * Maps library item types to their text names and back through one shared table, so the two
 * directions cannot drift apart.
 */
#include "services/libraryRecords.h"

namespace
{
// A new enumerator needs a row here; without one its name is "" and its text is not recognised.
constexpr std::pair<LibraryItem::Type, const char*> typeNames[] = {
    {LibraryItem::Type::Root, "Root"},         {LibraryItem::Type::Folder, "Folder"},
    {LibraryItem::Type::Preset, "Preset"},     {LibraryItem::Type::Capture, "Capture"},
    {LibraryItem::Type::CabIR, "CabIR"},       {LibraryItem::Type::ReverbIR, "ReverbIR"},
    {LibraryItem::Type::AmpModel, "AmpModel"}, {LibraryItem::Type::FXBlock, "FXBlock"},
    {LibraryItem::Type::NAMModel, "NAMModel"},
};
} // namespace

const char* libraryItemTypeName(LibraryItem::Type type)
{
    for (const auto& [value, name] : typeNames)
        if (value == type)
            return name;
    return "";
}

std::optional<LibraryItem::Type> parseLibraryItemType(const std::string& text)
{
    // The match is exact: "cabir" does not find "CabIR".
    for (const auto& [value, name] : typeNames)
        if (text == name)
            return value;
    return std::nullopt;
}
