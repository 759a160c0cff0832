#pragma once

// Hostile variants of valid folder documents, for the tests that feed them to
// the reader and to the merge.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace libraryTestSupport
{

using json = nlohmann::json;

// Every value in a document, by its pointer.
inline void collectPointers(const json& value, const json::json_pointer& at, std::vector<json::json_pointer>& into)
{
    into.push_back(at);
    if (value.is_object())
        for (const auto& [key, member] : value.items())
            collectPointers(member, at / key, into);
    else if (value.is_array())
        for (std::size_t i = 0; i < value.size(); ++i)
            collectPointers(value[i], at / i, into);
}

// One hostile change of a valid folder document, as the text a reader is
// given: flipped bytes, a dropped member, an index raised past the replica
// list, a shortened array, or a huge, negative or fractional number.
inline std::string mutateDocument(const json& valid, const std::vector<json::json_pointer>& pointers, std::mt19937_64& rng)
{
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    json document = valid;
    const auto& at = pointers[pick(pointers.size())];
    json& target = document[at];
    switch (pick(5))
    {
    case 0: // flipped bytes
    {
        std::string text = valid.dump();
        for (std::size_t flips = 1 + pick(3); flips > 0; --flips)
            text[pick(text.size())] ^= static_cast<char>(1 << pick(8));
        return text;
    }
    case 1: // a dropped member
        if (target.is_object() && !target.empty())
        {
            auto member = target.begin();
            std::advance(member, static_cast<std::ptrdiff_t>(pick(target.size())));
            target.erase(member);
        }
        else if (!at.empty())
        {
            json& parent = document[at.parent_pointer()];
            if (parent.is_object())
                parent.erase(at.back());
            else
                parent.erase(static_cast<std::size_t>(std::stoul(at.back())));
        }
        break;
    case 2: // an index raised past the replica list
    {
        const std::size_t replicas = valid["dotContext"]["dense"]["replicas"].size();
        if (target.is_array() && target.size() >= 2 && target[0].is_number())
            target[0] = replicas + pick(3);
        else
            target = json::array({replicas + pick(3), 1});
        break;
    }
    case 3: // a shortened array
        if (target.is_array() && !target.empty())
            target.erase(target.begin() + static_cast<std::ptrdiff_t>(pick(target.size())), target.end());
        else
            target = json::array();
        break;
    default: // a huge, negative or fractional number
    {
        const json numbers[] = {json(18446744073709551615u),
                                json(1.8446744073709552e19),
                                json(-1),
                                json(-9.2e18),
                                json(1.5),
                                json(0.25),
                                json(4294967296u),
                                json(1e300),
                                json(0)};
        target = numbers[pick(std::size(numbers))];
        break;
    }
    }
    return document.dump();
}

} // namespace libraryTestSupport
