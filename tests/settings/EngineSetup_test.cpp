// The settings taken together before they reach the engine: a media range
// holding the server's own ports, MaxRelays against the range, and the one
// step that hands them to a real engine.
#include "engine/MainObject.h"
#include "settings/EngineSetup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

// One case for CheckTogether: the settings it starts from, whether it accepts them, the MaxRelays
// it leaves behind and the single text it is expected to produce.
struct Row {
    const char *name;
    std::string mediaPorts;
    int listenPort;
    std::string metrics;
    // MaxRelays before the check. CServerSettings::kMaxRelaysAuto asks for one relay per even port
    // of MediaPorts.
    int maxRelays;
    bool accepted;
    // MaxRelays after the check. When auto, it becomes the even-port count. A bound above that
    // count is lowered to it. Otherwise it stays as given, on a refusal too.
    int maxRelaysAfter;
    std::string message; // the error, or the one warning
};

TEST(EngineSetup, SettingsTakenTogether)
{
    // Worked counts: 1024-65532 holds (65532 - 1024) / 2 + 1 = 32255 even ports. 20001-20010 holds
    // five (20002 to 20010) and 20000-20010 holds six, so a bound of 7 is lowered with a warning
    // while 6 passes silently. A range counts as holding a port when it ends exactly on it, as
    // 8000-8891 does.
    const std::vector<Row> rows = {
        {"defaults: auto is every even port", "1024-65532", 8891, "", CServerSettings::kMaxRelaysAuto, true, 32255, ""},
        {"the default range may hold both ports", "1024-65532", 8890, "127.0.0.1:9470", 100, true, 100, ""},
        {"a range holding the Listen Port", "8000-9000", 8891, "", 10, false, 10,
         "MediaPorts 8000-9000 holds the ListenPort 8891: choose a range without it, or another port"},
        {"a range ending at the Listen Port", "8000-8891", 8891, "", 10, false, 10,
         "MediaPorts 8000-8891 holds the ListenPort 8891: choose a range without it, or another port"},
        {"a range beside the Listen Port", "8892-9000", 8891, "", 10, true, 10, ""},
        {"a range holding the metrics port", "9000-9999", 8891, "127.0.0.1:9470", 10, false, 10,
         "MediaPorts 9000-9999 holds the metrics port of MetricsListen 9470: choose a range without it, or another "
         "port"},
        {"auto in a small range", "20001-20010", 8891, "", CServerSettings::kMaxRelaysAuto, true, 5, ""},
        {"a bound the range can hold", "20000-20010", 8891, "", 6, true, 6, ""},
        {"a bound above the range is lowered", "20000-20010", 8891, "", 7, true, 6,
         "MaxRelays 7 is more than the 6 even ports of MediaPorts 20000-20010: lowered to 6"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh CServerSettings per row, so one row's lowered MaxRelays cannot leak into the
        // next.
        CServerSettings settings;
        settings.mediaPorts = row.mediaPorts;
        settings.listenPort = row.listenPort;
        settings.metricsListen = row.metrics;
        settings.maxRelays = row.maxRelays;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_EQ(CEngineSetup::CheckTogether(settings, warnings, error), row.accepted);
        EXPECT_EQ(settings.maxRelays, row.maxRelaysAfter);
        // A refusal is judged by its error. An acceptance is judged by its first warning, or by an
        // empty text when there is none.
        const std::string said = row.accepted ? (warnings.empty() ? "" : warnings.front()) : error;
        EXPECT_EQ(said, row.message);
        // Each row may raise at most one warning.
        EXPECT_LE(warnings.size(), 1u);
    }
}

// Whatever the command line or a config file would refuse, Apply refuses
// too, and the engine keeps what it had.
TEST(EngineSetup, ApplyChecksEveryValueAndLeavesTheEngineAloneOnARefusal)
{
    CMainObject engine;
    CServerSettings settings;
    settings.maxUsers = 7;
    settings.strictLearning = 1;
    settings.trustedSources = "192.0.2.0/24";
    settings.mediaPorts = "20000-20010";
    std::vector<std::string> warnings;
    std::string error;
    // The good settings must pass first, or the refusals below would prove nothing. The error is
    // streamed so a failure shows why.
    ASSERT_TRUE(CEngineSetup::Apply(settings, engine, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(engine.maxUsers, 7u);
    // MaxRelays was left at its default, auto, so it becomes the six even ports of 20000-20010.
    EXPECT_EQ(engine.maxRelays, 6u);
    EXPECT_TRUE(engine.strictLearning);
    // htonl turns the host-order constant into network byte order before the lookup.
    EXPECT_TRUE(engine.IsTrustedSource(htonl(0xC0000201)));

    // One refusal case: a name, a function that spoils one value, and the text Apply's error must
    // start with.
    struct Bad {
        const char *name;
        void (*spoil)(CServerSettings &);
        std::string error;
    };
    const std::vector<Bad> bad = {
        {"media ports below 1024", [](CServerSettings &s) { s.mediaPorts = "1000-2000"; },
         "MediaPorts: \"1000-2000\" is not a range MIN-MAX of ports from 1024 to 65535 that holds an even port"},
        {"no even port", [](CServerSettings &s) { s.mediaPorts = "40001-40001"; },
         "MediaPorts: \"40001-40001\" is not a range MIN-MAX of ports from 1024 to 65535 that holds an even port"},
        {"no users", [](CServerSettings &s) { s.maxUsers = 0; },
         "MaxUsers: \"0\" is not a whole number from 1 to 10000000"},
        {"a bad range of sources", [](CServerSettings &s) { s.trustedSources = "192.0.2.0/33"; }, "TrustedSources: "},
    };
    for (const Bad &row : bad) {
        SCOPED_TRACE(row.name);
        // Copies the accepted settings and moves MaxUsers to 9. If Apply wrote anything before
        // refusing, engine.maxUsers would leave 7.
        CServerSettings spoilt = settings;
        spoilt.maxUsers = 9;
        row.spoil(spoilt);
        std::string why;
        EXPECT_FALSE(CEngineSetup::Apply(spoilt, engine, warnings, why));
        // rfind at position 0 is a prefix test. The TrustedSources row pins only the setting's
        // name, not the rest of the message.
        EXPECT_EQ(why.rfind(row.error, 0), 0u) << why;
        EXPECT_EQ(engine.maxUsers, 7u);
    }
}

} // namespace
