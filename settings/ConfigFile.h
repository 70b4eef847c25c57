// The config file of headless mode (--config FILE): the settings under their
// store names, one per line, in INI form.
//
//   # comment           ; comment          (whole lines only)
//   [General]           (optional; the only section)
//   Name = value        (blanks around the name and the value are dropped)
//
// Every name may appear once; a value is checked as on the command line.
#pragma once

#include "settings/ServerSettings.h"

#include <string>
#include <string_view>

class CConfigFile {
public:
    static constexpr std::size_t kMaxBytes = 64 * 1024; // a larger file is refused unread

    // Reads path into settings. False with error "PATH: why" or
    // "PATH:LINE: why"; settings may then hold some of the file's values.
    static bool Read(const std::string &path, CServerSettings &settings, std::string &error);
    // The same for text already read; path only names it in error.
    static bool Parse(std::string_view text, const std::string &path, CServerSettings &settings, std::string &error);
};
