#pragma once

// Table-driven checks of the backend records' JSON: each case changes a valid
// JSON value and names either the record it must read as (the valid record,
// changed the same way) or the exact error text the reading must fail with.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace recordCases
{

template <typename Record> struct ReadCase
{
    const char* label;
    std::function<void(nlohmann::json&)> changeInput;
    // How the expected record differs from the valid one; ignored when error is set.
    std::function<void(Record&)> changeExpected = [](Record&) {};
    std::string error = {}; // empty: the reading succeeds
};

// The record, or the text of the exception that reading it raised.
template <typename Record> std::string readError(const nlohmann::json& j, Record& read)
{
    try
    {
        read = j.get<Record>();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

template <typename Record>
void expectReads(const nlohmann::json& valid, const Record& validRecord,
                 const std::vector<ReadCase<Record>>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        nlohmann::json input = valid;
        c.changeInput(input);
        Record read{};
        const std::string error = readError(input, read);
        if (!c.error.empty())
        {
            EXPECT_EQ(error, c.error) << input.dump();
            continue;
        }
        ASSERT_EQ(error, "") << input.dump();
        Record expected = validRecord;
        if (c.changeExpected)
            c.changeExpected(expected);
        EXPECT_TRUE(read == expected) << input.dump();
    }
}

// The compact text of the written record (keys sorted, as the JSON library
// keeps them), or the text of the exception that writing raised.
template <typename Record> std::string writtenText(const Record& record)
{
    try
    {
        const nlohmann::json j = record;
        return j.dump();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// The JSON library's type error, with the prefix it puts ahead of the text.
inline std::string typeError(const std::string& text)
{
    return "[json.exception.type_error.302] " + text;
}

} // namespace recordCases
