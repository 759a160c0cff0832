#include "support/testDisplay.h"

#include <gtest/gtest.h>

// JUCE's message manager and GUI pieces are created on demand by the tests that
// need them (juce::ScopedJuceInitialiser_GUI); plain engine tests need nothing.
int main(int argc, char** argv)
{
    // A component that sets a mouse cursor other than the arrow has JUCE's X
    // libraries allocate for it, display or not; JUCE unloads them with its
    // last GUI initialiser, and LeakSanitizer would report what they held.
    testSupport::keepX11LibrariesLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
