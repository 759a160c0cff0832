/*
 * Checks identifiers as text, as hash and sort keys, as JSON fields, and as output of the
 * time-ordered generator. Small helpers build identifiers from bytes and take the timestamp and
 * counter back out, so the generator tests can compare those parts directly. Most generator tests
 * pass in a clock that reads a local variable, and changing that variable moves time forwards or
 * backwards; the threaded test uses the default generator.
 */
#include "core/json.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace uuidTest
{
using qdx::core::parseUUID;
using qdx::core::UUID;
using qdx::core::UUIDv7Generator;

namespace
{
// Bytes not given stay zero, so {0x80} means 0x80 followed by fifteen zeros. More than sixteen
// values would write past the array.
UUID fromBytes(std::initializer_list<int> values)
{
    UUID::Bytes b{};
    std::size_t i = 0;
    for (int v : values)
        b[i++] = static_cast<std::uint8_t>(v);
    return UUID(b);
}

// Joins the 42 counter bits: 4 from byte 6, 8 from byte 7, 6 from byte 8 and 24 from bytes 9 to
// 11. The masks leave out the version and variant bits that share bytes 6 and 8.
std::uint64_t counterOf(const UUID& id)
{
    const auto& b = id.data();
    return (std::uint64_t(b[6] & 0x0f) << 38) | (std::uint64_t(b[7]) << 30) | (std::uint64_t(b[8] & 0x3f) << 24) |
           (std::uint64_t(b[9]) << 16) | (std::uint64_t(b[10]) << 8) | b[11];
}

// The first six bytes hold the milliseconds with the highest byte first, which is why comparing
// bytes also orders by time.
std::uint64_t timestampOf(const UUID& id)
{
    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < 6; ++i)
        ms = (ms << 8) | id.data()[i];
    return ms;
}
} // namespace

TEST(UUID, TextFormOfSequentialBytes)
{
    const auto id = fromBytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(id.toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(parseUUID(id.toString()), id);
    EXPECT_EQ(UUID().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, ParseIsLenientOnlyWhereItShouldBe)
{
    const std::string valid = "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b";
    const auto expected = parseUUID(valid);
    ASSERT_TRUE(expected.isSet());
    ASSERT_EQ(expected.toString(), valid);

    struct Case
    {
        std::string text;
        bool parsesToValid; // else nil
    };
    const Case cases[] = {
        {"3F2A9C1E-7B4D-4E8F-9A0B-1C2D3E4F5A6B", true}, // upper case
        {"3f2a9C1E-7b4d-4E8F-9a0b-1c2d3E4F5a6b", true}, // mixed case
        {valid + "xyz", true},                           // trailing text is not looked at
        {valid.substr(0, 35), false},                    // one character short
        {"", false},
        {"3f2a9c1e 7b4d-4e8f-9a0b-1c2d3e4f5a6b", false}, // blank instead of hyphen
        {"3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6g", false}, // 'g' at the end
        {"g f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b", false},
        {"3f2a9c1e-7b4d-4e8f-9a0b1-c2d3e4f5a6b", false}, // hyphen moved
        {"{3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b}", false},
        {"3f2a9c1e7b4d4e8f9a0b1c2d3e4f5a6b", false}, // no hyphens
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseUUID(c.text), c.parsesToValid ? expected : UUID());
        // The C string overload has to agree with the string one on every case, malformed text
        // included.
        EXPECT_EQ(parseUUID(c.text.c_str()), parseUUID(c.text));
    }
    EXPECT_EQ(parseUUID(static_cast<const char*>(nullptr)), UUID());
}

TEST(UUID, HashIsFnv1aOfEachHalfXored)
{
    // Expected values computed independently: FNV-1a 64 of the 8-byte halves.
    auto fnv = [](const std::uint8_t* p) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (int i = 0; i < 8; ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
        return h;
    };
    // Both halves of the nil identifier hash to the same value, so the XOR cancels to zero.
    EXPECT_EQ(std::hash<UUID>{}(UUID()), 0u);
    const auto id = fromBytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(qdx::core::hashUUID(id), fnv(id.data().data()) ^ fnv(id.data().data() + 8));
    // Known value: FNV-1a 64 of eight zero bytes is 0xa8c7f832281a39c5 (standard test vector).
    const auto upperOnly = fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(qdx::core::hashUUID(upperOnly), 0xa8c7f832281a39c5ull ^ fnv(upperOnly.data().data() + 8));
}

TEST(UUID, OrdersByUnsignedBytes)
{
    // Read as signed, 0x80 would be -128 and sort first. The first differing byte decides,
    // whatever the 0xff bytes after it.
    EXPECT_LT(fromBytes({0x7f, 0xff, 0xff}), fromBytes({0x80}));
    EXPECT_LT(fromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}),
              fromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2}));
    EXPECT_FALSE(UUID().isSet());
    EXPECT_TRUE(fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).isSet());
}

TEST(UUID, JsonFieldReading)
{
    const auto doc = nlohmann::json::parse(R"({"id":"00010203-0405-0607-0809-0a0b0c0d0e0f","bad":"nope","num":3})");
    EXPECT_EQ(qdx::core::getRequiredField<UUID>(doc, "id").toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    // Malformed text gives a nil identifier without an error, whereas a value that is not a string
    // or a missing field throws.
    EXPECT_EQ(qdx::core::getRequiredField<UUID>(doc, "bad"), UUID());
    EXPECT_THROW(qdx::core::getRequiredField<UUID>(doc, "num"), nlohmann::json::type_error);
    try
    {
        qdx::core::getRequiredField<UUID>(doc, "missing");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Missing field: missing");
    }
    nlohmann::json out = parseUUID("00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(out.dump(), "\"00010203-0405-0607-0809-0a0b0c0d0e0f\"");
}

TEST(UUIDv7Generator, LayoutAndOrderUnderAFixedClock)
{
    std::uint64_t now = 0x0123456789ab;
    // The clock captures now by reference, so assigning to now is enough to move time.
    UUIDv7Generator gen([&] { return now; }, 42);
    const auto a = gen.generate();
    const auto b = gen.generate();
    EXPECT_EQ(timestampOf(a), now);
    EXPECT_EQ(timestampOf(b), now);
    // Within one millisecond the counter goes up by one, which keeps b after a.
    EXPECT_EQ(counterOf(b), counterOf(a) + 1);
    EXPECT_LT(a, b);
    for (const auto& id : {a, b})
    {
        EXPECT_EQ(id.data()[6] >> 4, 7);
        // The top two bits of byte 8 are the variant, binary 10.
        EXPECT_EQ(id.data()[8] >> 6, 2);
    }

    now += 1;
    const auto c = gen.generate();
    EXPECT_EQ(timestampOf(c), now);
    EXPECT_LT(b, c);
}

TEST(UUIDv7Generator, CounterOverflowMovesToTheNextMillisecond)
{
    std::uint64_t now = 1000000;
    UUIDv7Generator gen([&] { return now; }, 7);
    const auto first = gen.generate();
    // This is 2^42 - 1, with every counter bit set, so the next step does not fit. The generator
    // moves on to timestamp 1000001 although the clock still reads 1000000.
    gen.setCounterForTesting(0x3ffffffffffull);
    const auto next = gen.generate();
    EXPECT_EQ(timestampOf(next), timestampOf(first) + 1);
    EXPECT_LT(first, next);
}

TEST(UUIDv7Generator, ClockGoingBack)
{
    struct Case
    {
        std::int64_t stepMs;
        bool followsClock;
    };
    // The limit is 60000 ms: a step back of 59999 keeps the old timestamp and counts on, while
    // exactly 60000 takes the clock's new time.
    for (const Case c : {Case{-30000, false}, Case{-59999, false}, Case{-60000, true}, Case{-120000, true}})
    {
        SCOPED_TRACE(c.stepMs);
        std::uint64_t now = 10'000'000;
        UUIDv7Generator gen([&] { return now; }, 3);
        const auto before = gen.generate();
        now = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.stepMs);
        const auto after = gen.generate();
        if (c.followsClock)
        {
            // No order is checked here, because the timestamp is now lower: 10000000 - 60000 gives
            // 9940000, which sorts before the earlier identifier.
            EXPECT_EQ(timestampOf(after), now);
        }
        else
        {
            EXPECT_EQ(timestampOf(after), timestampOf(before));
            EXPECT_EQ(counterOf(after), counterOf(before) + 1);
            EXPECT_LT(before, after);
        }
    }
}

TEST(UUIDv7GeneratorConcurrency, IdentifiersFromManyThreadsAreUnique)
{
    UUIDv7Generator gen;
    std::vector<std::vector<UUID>> perThread(4);
    std::vector<std::thread> threads;
    for (auto& ids : perThread)
        threads.emplace_back([&gen, &ids] {
            for (int i = 0; i < 2000; ++i)
                ids.push_back(gen.generate());
        });
    for (auto& t : threads)
        t.join();
    std::vector<UUID> all;
    for (const auto& ids : perThread)
    {
        // Each thread must see its own identifiers rise. Across threads only uniqueness is
        // checked.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal identifiers side by side, so finding no adjacent pair means all 8000
    // differ.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(UUIDLiteral, ReadsTheCanonicalTextAsTheParserDoes)
{
    // constexpr makes the compiler evaluate the literal, so text it cannot read there would fail
    // the build.
    constexpr auto id = qdx::core::uuidLiteral("0123abcd-4567-89ef-fedc-ba9876543210");
    EXPECT_EQ(id, qdx::core::parseUUID("0123abcd-4567-89ef-fedc-ba9876543210"));
    EXPECT_EQ(id.toString(), "0123abcd-4567-89ef-fedc-ba9876543210");
}

} // namespace uuidTest
