#include "core/uuid.h"
#include <gtest/gtest.h>
TEST(UUIDSmoke, RoundTrip) { EXPECT_EQ(qdx::core::parseUUID("00010203-0405-0607-0809-0a0b0c0d0e0f").toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f"); }
