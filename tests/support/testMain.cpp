#include <gtest/gtest.h>

// JUCE's message manager and GUI pieces are created on demand by the tests that
// need them (juce::ScopedJuceInitialiser_GUI); plain engine tests need nothing.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
