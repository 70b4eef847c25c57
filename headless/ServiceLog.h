// Headless mode's lines on stderr. Under journald (JOURNAL_STREAM names the
// stream that stderr is) each line starts with its syslog priority, "<3>",
// and carries no time stamp: the journal keeps both.
#pragma once

#include <string>
#include <string_view>

enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

class CServiceLog {
public:
    // Writes text, one prefixed line per line of it, when stderr can take it
    // without blocking (lines wait in a bounded queue otherwise).
    static void Write(LogPriority priority, std::string_view text);
    // The journal's priority prefix, "<3>" for an error.
    static std::string Prefix(LogPriority priority);
    // True when stderr is the journal's stream (decided once).
    static bool ToJournal();
};
