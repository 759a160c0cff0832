#pragma once

// The library's records as the signal flow and the content loader see them.
// The backend client completes them with the rest of their fields and their
// JSON form.

#include "core/uuid.h"
#include "dsp/params.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LibraryItem
{
    // No value 0.
    enum class Type : std::int32_t
    {
        Root = 1,
        Folder = 2,
        Preset = 3,
        Capture = 4,
        CabIR = 5,
        ReverbIR = 6,
        AmpModel = 7,
        FXBlock = 8,
        NAMModel = 9,
    };

    qdx::core::UUID id;
    Type type = Type::Preset;
};

struct LibraryItemRevision
{
    struct Metadata
    {
        std::optional<std::string> description;
        std::optional<std::vector<std::string>> tags;
        std::optional<dsp::ParamMap> defaultParams;

        friend bool operator==(const Metadata&, const Metadata&) = default;
    };

    qdx::core::UUID id;
    qdx::core::UUID itemId;
    std::string name;
    std::optional<Metadata> metadata;
};

// The enumerator's name ("CabIR"), and back; an unknown text gives nullopt.
const char* libraryItemTypeName(LibraryItem::Type type);
std::optional<LibraryItem::Type> parseLibraryItemType(const std::string& text);
