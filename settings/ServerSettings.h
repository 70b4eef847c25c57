// The operator's settings as every front end knows them: the name of each
// value (in the settings store and in a config file), its default, its
// command-line option, its help line and the check of its text. The console
// keeps the first five in the settings store after every successful start;
// headless mode reads the store or a config file and never writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class CServerSettings {
public:
    static constexpr const char *kNameListenIP = "ListenIP";
    static constexpr const char *kNameListenPort = "ListenPort";
    static constexpr const char *kNameRemoteIP = "RemoteIP";
    static constexpr const char *kNameRemotePort = "RemotePort";
    static constexpr const char *kNameDiagnostic = "Diagnostic";
    static constexpr const char *kNameShowRates = "ShowRates";
    static constexpr const char *kNameMetricsListen = "MetricsListen";
    static constexpr const char *kNameTrustedSources = "TrustedSources";
    static constexpr const char *kNameMaxUsers = "MaxUsers";
    static constexpr const char *kNameMaxRelays = "MaxRelays";
    static constexpr const char *kNameStrictLearning = "StrictLearning";
    static constexpr const char *kNameMediaPorts = "MediaPorts";
    static constexpr const char *kNameWorkers = "Workers";
    static constexpr const char *kNameDrainTimeout = "DrainTimeout";
    static constexpr const char *kNameSummaryPeriod = "SummaryPeriod";
    static constexpr const char *kNameCallRecords = "CallRecords";
    static constexpr const char *kNameHepCapture = "HepCapture";
    static constexpr const char *kNameHepCaptureId = "HepCaptureId";
    static constexpr const char *kNameHepPassword = "HepPassword";
    static constexpr const char *kNameMediaTos = "MediaTos";
    static constexpr const char *kNameSipTos = "SipTos";

    static constexpr int kDefaultListenPort = 8891;
    static constexpr int kDefaultRemotePort = 5060;
    static constexpr int kDefaultMaxUsers = 100000;
    static constexpr int kDefaultDrainTimeout = 3600; // seconds
    // MaxRelays "auto": one relay per even port of the media range, the most
    // that can ever hold a port at once.
    static constexpr int kMaxRelaysAuto = 0;
    // The relay port range MIN-MAX: firewalls need a fixed one.
    static constexpr const char *kDefaultMediaPorts = "1024-65532";

    static constexpr int kWorkersAuto = 0; // one worker per CPU the process may run on
    static constexpr int kMaxWorkers = 1024;
    static constexpr int kTosUntouched = -1; // the system's TOS byte; written as empty text
    static constexpr std::size_t kMaxPassword = 255;

    // Seconds between the summary lines of headless mode; 0: none.
    static constexpr int kDefaultSummaryPeriod = 300;
    static constexpr int kMaxSummaryPeriod = 86400;

    // How a setting's text is checked.
    enum class Kind {
        Address,   // empty, a dotted IPv4 address or a host name
        Port,      // decimal, 1 to 65535
        Switch,    // 0 or 1 (also false/true, no/yes, off/on)
        Endpoint,  // empty (off), or IPv4-ADDRESS:PORT
        Ranges,    // empty, or CIDR[,CIDR...] of canonical dotted quads
        Count,     // decimal, 1 to 10 000 000
        PortRange, // MIN-MAX, ports 1024 to 65535, MIN not above MAX, an even port between
        Workers,   // decimal, 1 to kMaxWorkers, or "auto"
        Relays,    // decimal, 1 to 10 000 000, or "auto" (kMaxRelaysAuto)
        Seconds,   // decimal, 0 to kMaxSummaryPeriod
        File,      // empty (off), or a file's path: no control character, not a folder ("/" at the end)
        HostPort,  // empty (off), or ADDRESS:PORT with a dotted IPv4 address or a host name
        Id32,      // decimal, 0 to 4294967295
        Secret,    // printable ASCII, at most kMaxPassword bytes; never printed nor passed as an option
        Tos,       // empty (leave the system's), or decimal 0 to 255
    };
    struct Setting {
        const char *name;      // in the settings store and the config file
        const char *option;    // headless mode's option; a switch also has --no-<option>
        const char *valueName; // what the option takes; empty for a switch
        const char *help;      // one line for --help
        Kind kind;
        bool stored; // read from the settings store when not given otherwise
    };
    static constexpr std::size_t kSettingCount = 21;
    // Every setting, in the order --help lists them.
    static const std::array<Setting, kSettingCount> &Settings();
    // Null when there is no such setting.
    static const Setting *FindName(std::string_view name);
    static const Setting *FindOption(std::string_view option);

    // Checks text for setting and sets the field. On failure error says why
    // (without the setting's name) and the field is left untouched.
    bool Set(const Setting &setting, std::string_view text, std::string &error);
    // The field's value as the text Set takes.
    std::string Text(const Setting &setting) const;

    // Reads the stored values from the store; one that is missing or
    // unreadable leaves its field at the default (texts empty, the log off).
    // No range checks: the console takes any number.
    void Load();
    // Writes the values the console's dialog shows (the first five and
    // "StrictLearning"); failures are not reported (the next start stores
    // again). The others are the operator's to write into the file.
    void Store() const;
    // Writes the diagnostic switch alone, as the console does on every click.
    static void StoreDiagnostic(int on);

    std::string listenIp;
    int listenPort = kDefaultListenPort;
    std::string remoteIp;
    int remotePort = kDefaultRemotePort;
    int diagnostic = 0;
    int showRates = 0;
    std::string metricsListen;  // empty: no metrics endpoint
    std::string trustedSources; // besides the SIP server, who may send plain SIP
    int maxUsers = kDefaultMaxUsers;
    int maxRelays = kMaxRelaysAuto; // kMaxRelaysAuto: as many as the media range has even ports
    int strictLearning = 0;
    std::string mediaPorts = kDefaultMediaPorts; // the relays' own rule (CRelayPorts::ParseRange)
    int workers = 1;                             // engine processes; kWorkersAuto: one per usable CPU
    int drainTimeout = kDefaultDrainTimeout;     // seconds a drain waits for the last call at most
    int summaryPeriod = kDefaultSummaryPeriod;   // seconds; 0: no summary lines
    std::string callRecords;                     // the call record file; empty: none
    std::string hepCapture;                      // HEP collector HOST:PORT; empty: no capture
    uint32_t hepCaptureId = 0;
    std::string hepPassword; // HEP authentication key; empty: none
    int mediaTos = kTosUntouched;
    int sipTos = kTosUntouched;
};
