// The checks every setting's text passes, on the command line and in a config
// file alike: addresses, ports, switches and the metrics endpoint.
#include "settings/ServerSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One text for one named setting: whether Set takes it, and what Text reads afterwards.
struct Row {
    const char *setting;
    std::string text;
    bool accepted;
    std::string value; // the setting's text afterwards
};

TEST(SettingChecks, Cases)
{
    // On a refusal the text stays "keep" for the three settings primed below. For the others it
    // stays at its default: 8891, 0, 1, auto, 1024-65532, 300 or empty. 4294967377 is 2^32 + 81,
    // so a check that wrapped in 32 bits would take it as port 81. A 63-letter host label passes
    // and a 64-letter one does not. Switches take Yes, off and TRUE in any case and store 1 or 0.
    // Workers and MaxRelays take auto only in lower case.
    const std::vector<Row> rows = {
        {"RemoteIP", "192.0.2.7", true, "192.0.2.7"},
        {"RemoteIP", "sip.example.net", true, "sip.example.net"},
        {"RemoteIP", "sip.example.net.", true, "sip.example.net."},
        {"RemoteIP", "a-b.c2", true, "a-b.c2"},
        {"RemoteIP", "localhost", true, "localhost"},
        {"RemoteIP", "", true, ""},
        {"RemoteIP", "1.2.3.999", false, "keep"},
        {"RemoteIP", "1.2.3", false, "keep"},
        {"RemoteIP", "sip..example.net", false, "keep"},
        {"RemoteIP", "-sip.example.net", false, "keep"},
        {"RemoteIP", "sip-.example.net", false, "keep"},
        {"RemoteIP", "sip_server", false, "keep"},
        {"RemoteIP", "sip server", false, "keep"},
        {"RemoteIP", std::string(64, 'a') + ".net", false, "keep"},
        {"RemoteIP", std::string(63, 'a') + ".net", true, std::string(63, 'a') + ".net"},
        {"ListenIP", "203.0.113.5", true, "203.0.113.5"},
        {"ListenIP", "203.0.113.5:8891", false, "keep"},
        {"ListenPort", "1", true, "1"},
        {"ListenPort", "65535", true, "65535"},
        {"ListenPort", "0", false, "8891"},
        {"ListenPort", "65536", false, "8891"},
        {"ListenPort", "-1", false, "8891"},
        {"ListenPort", " 80", false, "8891"},
        {"ListenPort", "0x50", false, "8891"},
        {"ListenPort", "4294967377", false, "8891"},
        {"RemotePort", "5070", true, "5070"},
        {"Diagnostic", "1", true, "1"},
        {"Diagnostic", "Yes", true, "1"},
        {"Diagnostic", "off", true, "0"},
        {"Diagnostic", "2", false, "0"},
        {"Diagnostic", "", false, "0"},
        {"ShowRates", "TRUE", true, "1"},
        {"MetricsListen", "127.0.0.1:9470", true, "127.0.0.1:9470"},
        {"MetricsListen", "", true, ""},
        {"MetricsListen", "127.0.0.1", false, "keep"},
        {"MetricsListen", "127.0.0.1:", false, "keep"},
        {"MetricsListen", ":9470", false, "keep"},
        {"MetricsListen", "localhost:9470", false, "keep"},
        {"MetricsListen", "[::1]:9470", false, "keep"},
        {"MetricsListen", "127.0.0.1:65536", false, "keep"},
        {"Workers", "1", true, "1"},
        {"Workers", "1024", true, "1024"},
        {"Workers", "auto", true, "auto"},
        {"Workers", "0", false, "1"},
        {"Workers", "1025", false, "1"},
        {"Workers", "-2", false, "1"},
        {"Workers", "Auto", false, "1"},
        {"Workers", "", false, "1"},
        {"Workers", "2 ", false, "1"},
        {"MaxRelays", "auto", true, "auto"},
        {"MaxRelays", "500", true, "500"},
        {"MaxRelays", "0", false, "auto"},
        {"MaxRelays", "AUTO", false, "auto"},
        // The relays' own rule: from 1024, with an even port.
        {"MediaPorts", "20000-20010", true, "20000-20010"},
        {"MediaPorts", "1024-1024", true, "1024-1024"},
        {"MediaPorts", "1000-2000", false, "1024-65532"},
        {"MediaPorts", "40001-40001", false, "1024-65532"},
        {"MediaPorts", "3000-2000", false, "1024-65532"},
        {"MediaPorts", "2000", false, "1024-65532"},
        {"MediaPorts", "2000-70000", false, "1024-65532"},
        {"SummaryPeriod", "0", true, "0"},
        {"SummaryPeriod", "86400", true, "86400"},
        {"SummaryPeriod", "86401", false, "300"},
        {"SummaryPeriod", "-1", false, "300"},
        {"SummaryPeriod", "5m", false, "300"},
        {"HepCapture", "192.0.2.9:9060", true, "192.0.2.9:9060"},
        {"HepCapture", "homer.example.net:9060", true, "homer.example.net:9060"},
        {"HepCapture", "", true, ""},
        {"HepCapture", "homer.example.net", false, ""},
        {"HepCapture", "homer.example.net:0", false, ""},
        {"HepCapture", "homer_1:9060", false, ""},
        {"HepCapture", "[::1]:9060", false, ""},
        {"HepCaptureId", "0", true, "0"},
        {"HepCaptureId", "4294967295", true, "4294967295"},
        {"HepCaptureId", "4294967296", false, "0"},
        {"HepCaptureId", "-1", false, "0"},
        {"HepCaptureId", "", false, "0"},
        {"HepPassword", "s3cret key!", true, "s3cret key!"},
        {"HepPassword", std::string(255, 'k'), true, std::string(255, 'k')},
        {"HepPassword", std::string(256, 'k'), false, ""},
        {"HepPassword", "s3c\tret", false, ""},
        {"MediaTos", "184", true, "184"},
        {"MediaTos", "0", true, "0"},
        {"MediaTos", "255", true, "255"},
        {"MediaTos", "", true, ""},
        {"MediaTos", "256", false, ""},
        {"MediaTos", "-1", false, ""},
        {"SipTos", "104", true, "104"},
        {"SipTos", "0x68", false, ""},
    };
    // Each row runs on its own fresh settings, so an earlier accepted text cannot show through a
    // later refusal.
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.setting) + " = \"" + row.text + "\"");
        // Settings are looked up by their config-file name. ASSERT stops the row if the table has
        // no such name.
        const CServerSettings::Setting *setting = CServerSettings::FindName(row.setting);
        ASSERT_NE(setting, nullptr);
        CServerSettings settings;
        // Texts start from a value of their own, so that "untouched" shows.
        settings.listenIp = settings.remoteIp = settings.metricsListen = "keep";
        std::string error;
        // Set reports acceptance. The error is streamed so a wrong verdict shows its reason.
        EXPECT_EQ(settings.Set(*setting, row.text, error), row.accepted) << error;
        // An error text appears exactly when Set refuses, and never alongside an acceptance.
        EXPECT_EQ(error.empty(), row.accepted) << error;
        // A refused password is never quoted back.
        if (std::string_view(row.setting) == CServerSettings::kNameHepPassword && !row.text.empty()) {
            // Looks for the first three characters of the refused text in the error, for example
            // "s3c" for the text with a tab and "kkk" for the 256-character password.
            EXPECT_EQ(error.find(row.text.substr(0, 3)), std::string::npos) << error;
        }
        // Text reads the setting's current value back in its stored form, so "Yes" reads as "1"
        // and "off" as "0".
        EXPECT_EQ(settings.Text(*setting), row.value);
    }
}

TEST(SettingChecks, EveryOptionAndNameFindsItsOwnSetting)
{
    // Walks the whole settings table that Settings() returns.
    for (const CServerSettings::Setting &setting : CServerSettings::Settings()) {
        SCOPED_TRACE(setting.name);
        // Both lookups must return this very entry by address. This also proves no two entries
        // share a name or an option, since one of them would then be found for both.
        EXPECT_EQ(CServerSettings::FindName(setting.name), &setting);
        EXPECT_EQ(CServerSettings::FindOption(setting.option), &setting);
        std::string error;
        CServerSettings settings;
        // Every default passes its own check (an empty SIP server too: only
        // headless mode refuses it, after the checks, with exit 1).
        EXPECT_TRUE(settings.Set(setting, CServerSettings().Text(setting), error)) << error;
    }
    // Lookups are exact: a name in the wrong case and a shortened option both miss.
    EXPECT_EQ(CServerSettings::FindName("listenport"), nullptr);
    EXPECT_EQ(CServerSettings::FindOption("--listen"), nullptr);
}

} // namespace
