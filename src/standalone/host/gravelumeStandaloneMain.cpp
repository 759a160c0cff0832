// The standalone program's entry: JUCE's standalone wrapper supplies main()
// and starts this application. Compiled into the standalone program only.

#include "standalone/host/gravelumeStandaloneApp.h"

START_JUCE_APPLICATION(GravelumeStandaloneApp)
