/*
 * Checks how library items and block documents turn into a ResolvedLibraryBlock, a block type with
 * its constructor parameters. createBlockDescriptorForLibraryItem is given item data made by hand:
 * for captures, models and impulse responses the result follows from the item's type, while an
 * FXBlock item has its file read and parsed. readEffectBlockDocument is then tested directly on
 * text, first with documents it must reject and then with ones it must accept. Small builders at
 * the top make the JSON, and errorOf turns an exception into a string that the tables can compare.
 */
#include "services/signalFlow/effectBlock.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace effectBlockTest
{
using namespace signalFlow;
using qdx::core::parseUUID;

namespace
{

const auto revisionId = parseUUID("0190a5b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b");
const std::string delayType = "7c3f0a52-94d1-4e0b-9a57-2f2d7b1c8e11";

// The id, item link and name are fixed, so expected values elsewhere must repeat "Plexi crunch"
// exactly. Only the type, path and metadata vary; leaving the metadata out gives a revision that
// has none at all, which differs from one with an empty Metadata.
ContentLoader::ItemData itemData(LibraryItem::Type type, const std::string& path,
                                 std::optional<LibraryItemRevision::Metadata> metadata = std::nullopt)
{
    ContentLoader::ItemData data;
    data.item.id = parseUUID("11111111-2222-4333-8444-555555555555");
    data.item.type = type;
    data.revision.id = revisionId;
    data.revision.item = data.item.id;
    data.revision.name = "Plexi crunch";
    data.revision.metadata = std::move(metadata);
    data.data = LocalDataRef{path};
    return data;
}

// Gives the message of whatever std::exception f throws. The word "accepted" stands for no throw,
// so a call that wrongly succeeds shows up as a plain mismatch in the comparison. A future that
// fails is only noticed if f itself waits on it.
template <typename F> std::string errorOf(F&& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "accepted";
}

// The size test has to come first: with a tail longer than the text the unsigned subtraction would
// wrap, and compare would throw std::out_of_range for a start past the end.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Both arguments are pasted in as raw JSON, without quotes or escaping. That lets a case pass
// true, null or a quoted "2" as the version, and a bare 7 as the block.
std::string documentWith(const std::string& schemaVersion, const std::string& block)
{
    return R"({"schemaVersion":)" + schemaVersion + R"(,"block":)" + block + "}";
}

std::string systemBlock(const std::string& ctorParams)
{
    return R"({"type":"systemBlock","value":{"type":")" + delayType + R"(","ctorParams":)" + ctorParams +
           "}}";
}

} // namespace

TEST(EffectBlock, LibraryItemsBecomeTheirBlocks)
{
    using Metadata = LibraryItemRevision::Metadata;
    const Metadata tagged{"desc", std::vector<std::string>{"british", "crunch"}, std::nullopt};
    const dsp::ResolvedItemData resolvedTagged{
        "Plexi crunch", LocalDataRef{"/data/blob"}, {"british", "crunch"}};
    // Expected both for a revision with an empty Metadata and for one without metadata: either way
    // the tag list ends up empty rather than absent.
    const dsp::ResolvedItemData resolvedUntagged{"Plexi crunch", LocalDataRef{"/data/blob"}, {}};
    const auto reference = [&](const dsp::ResolvedItemData& resolved) {
        return dsp::ParamValue{dsp::ItemRevisionReference{revisionId, resolved}};
    };

    // Capture and AmpModel give the same block type from the same metadata and differ only in
    // forceCapture. The maps are compared whole, so an AmpModel that carried forceCapture, even as
    // false, would fail. Impulse responses use the key "impulse" where the models use "model".
    const struct
    {
        LibraryItem::Type type;
        std::optional<Metadata> metadata;
        const char* blockType;
        dsp::ParamMap params;
    } cases[] = {
        {LibraryItem::Type::Capture, tagged, "2abdf7c4-51b7-420f-beaa-195d74019013",
         dsp::ParamMap{{"model", reference(resolvedTagged)}, {"forceCapture", true}}},
        {LibraryItem::Type::AmpModel, tagged, "2abdf7c4-51b7-420f-beaa-195d74019013",
         dsp::ParamMap{{"model", reference(resolvedTagged)}}},
        {LibraryItem::Type::NAMModel, Metadata{}, "21774ec7-593c-4502-8337-e73441d0ee13",
         dsp::ParamMap{{"model", reference(resolvedUntagged)}}},
        {LibraryItem::Type::CabIR, std::nullopt, "1b06d2d6-6e35-4a76-8757-ea88dd989f79",
         dsp::ParamMap{{"impulse", reference(resolvedUntagged)}}},
        {LibraryItem::Type::ReverbIR, tagged, "d6ca670e-3d6b-466c-8c8c-6bbad16a9740",
         dsp::ParamMap{{"impulse", reference(resolvedTagged)}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(libraryItemTypeName(c.type));
        auto block =
            createBlockDescriptorForLibraryItem(revisionId, itemData(c.type, "/data/blob", c.metadata));
        // The test puts no file at /data/blob; for these types the path is only carried along
        // inside the reference.
        EXPECT_EQ(block.wait(), (ResolvedLibraryBlock{parseUUID(c.blockType), c.params}));
    }
}

TEST(EffectBlock, ItemsWithoutABlockAreRefused)
{
    for (const int code : {1, 2, 3, 0, 10})
    {
        const auto type = static_cast<LibraryItem::Type>(code);
        // Nothing waits on a future here, so the refusal must be thrown by the call itself. If it
        // moved into the returned future, errorOf would answer "accepted" and the test would fail.
        EXPECT_EQ(
            errorOf([&] { createBlockDescriptorForLibraryItem(revisionId, itemData(type, "/data/blob")); }),
            "Cannot create block descriptor for library item type")
            << code;
    }
}

TEST(EffectBlock, EffectBlockItemsReadTheirDocument)
{
    testSupport::TempFolder dir;
    // A reference among the constructor parameters stays as the document has it.
    const auto path = dir.write(
        "delay.fxblock",
        documentWith("2", systemBlock(R"({"time":{"type":"double","value":350},)"
                                      R"("ir":{"type":"ItemRevisionReference","value":{"itemRevisionId":")" +
                                      revisionId.toString() + R"("}}})")));
    const auto block =
        createBlockDescriptorForLibraryItem(revisionId, itemData(LibraryItem::Type::FXBlock, path)).wait();
    EXPECT_EQ(block,
              (ResolvedLibraryBlock{
                  parseUUID(delayType),
                  dsp::ParamMap{{"time", 350.0}, {"ir", dsp::ItemRevisionReference{revisionId, {}}}}}));

    // The call and the wait both sit inside errorOf, so a failure is caught whether it is thrown
    // at once or delivered through the future.
    const auto failureOf = [&](const std::string& file)
    {
        return errorOf(
            [&] {
                createBlockDescriptorForLibraryItem(revisionId, itemData(LibraryItem::Type::FXBlock, file))
                    .wait();
            });
    };
    EXPECT_EQ(failureOf(dir.file("missing.fxblock")), "Failed to open file");
    EXPECT_EQ(failureOf(dir.write("v3.fxblock", documentWith("3", systemBlock("{}")))),
              "Block schema version mismatch: Expected 2, got 3");
    EXPECT_TRUE(
        endsWith(failureOf(dir.write("broken.fxblock", "{\"schemaVersion\":2,")),
                 "syntax error while parsing object key - unexpected end of input; expected string literal"));
}

TEST(EffectBlock, DocumentsAreCheckedBeforeAnyBlockIsMade)
{
    // Balanced brackets, so this is valid JSON nested 100000 deep. It has to get through the
    // parser without exhausting the stack and then fail on its version, with the same error as the
    // short array "[2]".
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The version is judged before the block: a document with no version fails on a null number
    // even though its block is empty too. A boolean counts as a number, so true is reported as 1.
    // The negative case mirrors the positive one: -4294967294 + 2^32 is also 2, so a 32-bit cast
    // would let it pass.
    const struct
    {
        std::string text;
        std::string error; // the end of the message; the JSON library prefixes its own errors
    } cases[] = {
        {documentWith("1", systemBlock("{}")), "Block schema version mismatch: Expected 2, got 1"},
        {documentWith("3", systemBlock("{}")), "Block schema version mismatch: Expected 2, got 3"},
        {documentWith("true", systemBlock("{}")), "Block schema version mismatch: Expected 2, got 1"},
        {documentWith("-2", systemBlock("{}")), "Block schema version mismatch: Expected 2, got -2"},
        // Beyond 32 bits the library's cast would wrap 2^32 + 2 to 2.
        {documentWith("4294967298", systemBlock("{}")),
         "Block schema version mismatch: Expected 2, got 4294967298"},
        {documentWith("-4294967294", systemBlock("{}")),
         "Block schema version mismatch: Expected 2, got -4294967294"},
        {documentWith("1e300", systemBlock("{}")), "Block schema version mismatch: Expected 2, got 1e+300"},
        {R"({"block":{}})", "type must be number, but is null"},
        {documentWith(R"("2")", systemBlock("{}")), "type must be number, but is string"},
        {documentWith("null", systemBlock("{}")), "type must be number, but is null"},
        {"[2]", "type must be number, but is null"},
        {deep, "type must be number, but is null"},
        {"", "unexpected end of input; expected '[', '{', or a literal"},
        {"{\"schemaVersion\":2} trailing", "expected end of input"},
        {R"({"schemaVersion":2})", "Missing field: block"},
        {documentWith("2", "7"), "Missing field: type"},
        {documentWith("2", R"({"value":{}})"), "Missing field: type"},
        {documentWith("2", R"({"type":"libraryBlock","value":{"itemRevisionId":"x"}})"),
         "Unknown variant tag: libraryBlock"},
        {documentWith("2", R"({"type":"libraryBlock"})"), "Unknown variant tag: libraryBlock"},
        {documentWith("2", R"({"type":7,"value":{}})"), "type must be string, but is number"},
        {documentWith("2", R"({"type":"systemBlock"})"), "Missing field: value"},
        {documentWith("2", R"({"type":"systemBlock","value":{"ctorParams":{}}})"), "Missing field: type"},
        {documentWith("2", R"({"type":"systemBlock","value":{"type":")" + delayType + R"("}})"),
         "Missing field: ctorParams"},
        {documentWith("2", systemBlock(R"({"time":{"type":"float","value":1}})")),
         "Unknown variant tag: float"},
        {documentWith("2", systemBlock(R"({"time":350})")), "type must be object, but is number"},
    };
    for (const auto& c : cases)
    {
        // The trace is cut because the deeply nested case is 200000 characters long and would
        // flood a failure report.
        SCOPED_TRACE(c.text.substr(0, 200));
        // As there is no wait, these errors must be thrown while the document is read, before a
        // future is handed back.
        const auto error = errorOf([&] { readEffectBlockDocument(c.text); });
        EXPECT_TRUE(endsWith(error, c.error)) << error;
    }
}

TEST(EffectBlock, AcceptedDocumentsGiveTheirBlockAsItStands)
{
    // The last case puts an unknown key first and the version after the block: extra keys are
    // ignored and the order of the fields does not matter.
    const struct
    {
        std::string text;
        dsp::ParamMap params;
    } cases[] = {
        // No constructor parameters: the block type's defaults.
        {documentWith("2", systemBlock("{}")), dsp::ParamMap{}},
        // The library's integer conversion truncates the version.
        {documentWith("2.9", systemBlock("{}")), dsp::ParamMap{}},
        {R"({"later":[1,2],"block":)" + systemBlock(R"({"mix":{"type":"double","value":0.25}})") +
             R"(,"schemaVersion":2})",
         dsp::ParamMap{{"mix", 0.25}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readEffectBlockDocument(c.text).wait(),
                  (ResolvedLibraryBlock{parseUUID(delayType), c.params}));
    }

    // The record itself reads any version; only the document reader insists on 2.
    const auto record =
        nlohmann::json::parse(documentWith("5", systemBlock("{}"))).get<EffectBlockDocument>();
    // Version 5 is refused by readEffectBlockDocument, so a version check added to the JSON
    // conversion of EffectBlockDocument would break this expectation.
    EXPECT_EQ(record, (EffectBlockDocument{5, SystemBlockInstanceDescriptor{parseUUID(delayType), {}}}));
}

} // namespace effectBlockTest
