// The one step from the settings to the engine, for the console and headless
// mode alike: every setting the engine takes besides the four of a start
// (diagnostic log, trusted sources, bounds, strict learning, media ports),
// checked by the settings' own validator and against each other first.
#pragma once

#include "settings/ServerSettings.h"

#include <string>
#include <vector>

class CMainObject;

class CEngineSetup {
public:
    // The settings taken together, beyond each value's own check:
    // - a media range other than the default (which spans every unprivileged
    //   port; a relay skips a port that is taken) must not hold the Listen
    //   Port or the metrics port;
    // - MaxRelays "auto" becomes the number of even ports of the range, and a
    //   MaxRelays above it is lowered to it, with a warning: no more relays
    //   than that can ever hold a port at once.
    // False with error (settings untouched); true with warnings appended.
    static bool CheckTogether(CServerSettings &settings, std::vector<std::string> &warnings, std::string &error);
    // Checks each setting it applies as the command line and config file do,
    // then CheckTogether, then hands them to engine, in force from its next
    // start. False with error naming the setting, the engine untouched.
    static bool Apply(const CServerSettings &settings, CMainObject &engine, std::vector<std::string> &warnings,
                      std::string &error);
};
