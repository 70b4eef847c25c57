/*
 * Holds the table of all 21 settings and the checks that turn an operator's text into a
 * CServerSettings field. Set first maps a setting's name to its field, then checks the text by the
 * setting's kind with the parsers below, and writes the field only when the check passes. Text
 * goes the other way and turns the auto and untouched markers back into "auto" or empty text. Load
 * and Store move only some of the fields through CRegSettings, reading ten values and writing six.
 */
#include "settings/ServerSettings.h"

#include "media/RelayPorts.h"
#include "settings/RegSettings.h"
#include "sip/AddressRanges.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace {

using Kind = CServerSettings::Kind;

// The DNS limits for a whole name and for one label; IsHostName applies both.
constexpr std::size_t kMaxHostName = 253; // bytes, without a trailing dot
constexpr std::size_t kMaxLabel = 63;
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;
// Shared by Count and Relays; the error texts in Set spell out 10000000, so they must change with
// it.
constexpr int kHighestCount = 10000000;

// The array is sized by kSettingCount, so adding a setting means raising that count and giving Set
// and Text a branch for its name.
const std::array<CServerSettings::Setting, CServerSettings::kSettingCount> kSettings = {{
    {CServerSettings::kNameListenIP, "--listen-ip", "ADDRESS", "the server's address as users reach it (into SDP)",
     Kind::Address, true},
    {CServerSettings::kNameListenPort, "--listen-port", "PORT", "UDP port for the users, on every interface",
     Kind::Port, true},
    {CServerSettings::kNameRemoteIP, "--remote-ip", "ADDRESS", "the SIP server's address or host name (required)",
     Kind::Address, true},
    {CServerSettings::kNameRemotePort, "--remote-port", "PORT", "the SIP server's UDP port", Kind::Port, true},
    {CServerSettings::kNameDiagnostic, "--diagnostic", "", "log every SIP message to TunnelServerLog.txt", Kind::Switch,
     true},
    {CServerSettings::kNameShowRates, "--show-rates", "", "print the media bytes per second every second", Kind::Switch,
     false},
    {CServerSettings::kNameMetricsListen, "--metrics", "ADDRESS:PORT",
     "serve metrics and the status page (keep on loopback)", Kind::Endpoint, false},
    {CServerSettings::kNameTrustedSources, "--trusted-sources", "CIDR[,CIDR...]",
     "who else may send plain SIP (default: nobody)", Kind::Ranges, true},
    {CServerSettings::kNameMaxUsers, "--max-users", "N", "at most N user routes (default 100000)", Kind::Count, true},
    {CServerSettings::kNameMaxRelays, "--max-relays", "N|auto",
     "at most N media relays; auto: one per even port of --media-ports", Kind::Relays, true},
    {CServerSettings::kNameStrictLearning, "--strict-learning", "", "routes move only on a REGISTER's 2xx",
     Kind::Switch, true},
    {CServerSettings::kNameMediaPorts, "--media-ports", "MIN-MAX", "UDP ports of the relays, even ones used",
     Kind::PortRange, true},
    {CServerSettings::kNameWorkers, "--workers", "N|auto", "engine processes; auto: one per usable CPU", Kind::Workers,
     false},
    {CServerSettings::kNameDrainTimeout, "--drain-timeout", "SECONDS",
     "after SIGUSR1, exit once the last call ended or after SECONDS", Kind::Count, false},
    {CServerSettings::kNameSummaryPeriod, "--summary-period", "SECONDS",
     "a summary line every SECONDS (0: none), 0 to 86400", Kind::Seconds, false},
    {CServerSettings::kNameCallRecords, "--call-records", "FILE",
     "append one JSON line per ended call to FILE (reopened on SIGHUP)", Kind::File, false},
    {CServerSettings::kNameHepCapture, "--hep", "HOST:PORT",
     "send every SIP message and call quality to a HEP collector", Kind::HostPort, false},
    {CServerSettings::kNameHepCaptureId, "--hep-id", "N", "capture agent id in every HEP message", Kind::Id32, false},
    {CServerSettings::kNameHepPassword, "--hep-password", "TEXT",
     "HEP authentication key (keep it in the config file: options show in ps)", Kind::Secret, false},
    {CServerSettings::kNameMediaTos, "--media-tos", "N", "IP TOS byte of relayed media, 0-255 (184: DSCP EF)",
     Kind::Tos, false},
    {CServerSettings::kNameSipTos, "--sip-tos", "N", "IP TOS byte of SIP, 0-255 (104: DSCP AF31)", Kind::Tos, false},
}};

// Empty (off), or a path the kernel takes: no control character, at most
// PATH_MAX bytes, not naming a folder by its trailing slash.
bool IsFilePath(std::string_view text)
{
    // PATH_MAX on Linux is 4096 including the terminating zero, which leaves 4095 bytes of text.
    constexpr std::size_t kMaxPath = 4095;
    if (text.empty())
        return true;
    if (text.size() > kMaxPath || text.back() == '/')
        return false;
    // Any byte below 0x20 or DEL is refused, so a path with an embedded newline or tab fails.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool IsDottedQuad(const std::string &text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Letters, digits and hyphens in dot-separated labels (RFC 1123); a name of
// digits and dots alone must be a dotted quad, so "1.2.3.999" is refused
// instead of being looked up.
bool IsHostName(std::string_view text)
{
    // One trailing dot of a fully qualified name is dropped before the length check, so
    // "sip.example." is checked as "sip.example".
    if (text.ends_with('.'))
        text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxHostName)
        return false;
    // A name of digits and dots alone is refused here, so callers must try IsDottedQuad first for
    // a valid address to pass.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    std::size_t start = 0;
    // Walks label by label. For "a.b": the first pass takes "a" and start becomes 2; the second
    // finds no dot, takes "b" and start becomes 4, which ends the loop. "a..b" or "a." fails on an
    // empty label.
    while (start <= text.size()) {
        // npos is clamped to the size so that the last label runs to the end of the text.
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        start = dot + 1;
    }
    return true;
}

// from_chars refuses leading spaces and '+', the end check refuses trailing text such as "80x",
// and an overflowing "99999999999" comes back as result_out_of_range.
bool ReadPort(std::string_view text, int &port)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() ||
        value < kLowestPort || value > kHighestPort)
        return false;
    port = value;
    return true;
}

// Like ReadPort, but 1 to kHighestCount; 0 is refused, so 0 stays free for the auto markers.
bool ReadCount(std::string_view text, int &count)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > kHighestCount)
        return false;
    count = value;
    return true;
}

// "auto" becomes kWorkersAuto (0), a value the numeric path can never give because it refuses
// anything below 1, so Text can print it back unambiguously.
bool ReadWorkers(std::string_view text, int &workers)
{
    if (text == "auto") {
        workers = CServerSettings::kWorkersAuto;
        return true;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > CServerSettings::kMaxWorkers)
        return false;
    workers = value;
    return true;
}

// No lower bound beyond the sign check, so "0" is accepted and turns the summary lines off.
bool ReadSeconds(std::string_view text, int &seconds)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() ||
        value > CServerSettings::kMaxSummaryPeriod)
        return false;
    seconds = value;
    return true;
}

// from_chars into an unsigned type refuses a leading '-' by itself, so only emptiness and trailing
// text need checking; "4294967296" fails as out of range.
bool ReadId32(std::string_view text, uint32_t &id)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return false;
    id = value;
    return true;
}

// Empty text is the only way to get kTosUntouched, since "-1" is refused below; the empty case
// also makes text.front() safe on the next check.
bool ReadTos(std::string_view text, int &tos)
{
    if (text.empty()) {
        tos = CServerSettings::kTosUntouched;
        return true;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.front() == '-' || ec != std::errc() || end != text.data() + text.size() || value > 255)
        return false;
    tos = value;
    return true;
}

// A lower-cased copy is compared, so "YES" or "Off" work; empty text matches neither list and is
// refused.
bool ReadSwitch(std::string_view text, int &on)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        on = 1;
        return true;
    }
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        on = 0;
        return true;
    }
    return false;
}

// Wraps the text in double quotes for error messages without escaping anything: abc becomes "abc".
std::string Quoted(std::string_view text)
{
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

} // namespace

const std::array<CServerSettings::Setting, CServerSettings::kSettingCount> &CServerSettings::Settings()
{
    return kSettings;
}

// A linear, case-sensitive search over the table, so "listenip" yields null.
const CServerSettings::Setting *CServerSettings::FindName(std::string_view name)
{
    for (const Setting &setting : kSettings)
        if (name == setting.name)
            return &setting;
    return nullptr;
}

// Matches only the positive form as the table holds it; "--no-diagnostic" finds nothing here.
const CServerSettings::Setting *CServerSettings::FindOption(std::string_view option)
{
    for (const Setting &setting : kSettings)
        if (option == setting.option)
            return &setting;
    return nullptr;
}

// An unknown name returns false with error left empty. HepCaptureId gets no pointer because its
// Id32 branch writes hepCaptureId directly.
bool CServerSettings::Set(const Setting &setting, std::string_view text, std::string &error)
{
    std::string *textField = nullptr;
    int *numberField = nullptr;
    const std::string_view name = setting.name;
    if (name == kNameListenIP)
        textField = &listenIp;
    else if (name == kNameRemoteIP)
        textField = &remoteIp;
    else if (name == kNameMetricsListen)
        textField = &metricsListen;
    else if (name == kNameTrustedSources)
        textField = &trustedSources;
    else if (name == kNameMaxUsers)
        numberField = &maxUsers;
    else if (name == kNameMaxRelays)
        numberField = &maxRelays;
    else if (name == kNameStrictLearning)
        numberField = &strictLearning;
    else if (name == kNameMediaPorts)
        textField = &mediaPorts;
    else if (name == kNameWorkers)
        numberField = &workers;
    else if (name == kNameDrainTimeout)
        numberField = &drainTimeout;
    else if (name == kNameListenPort)
        numberField = &listenPort;
    else if (name == kNameRemotePort)
        numberField = &remotePort;
    else if (name == kNameDiagnostic)
        numberField = &diagnostic;
    else if (name == kNameShowRates)
        numberField = &showRates;
    else if (name == kNameSummaryPeriod)
        numberField = &summaryPeriod;
    else if (name == kNameCallRecords)
        textField = &callRecords;
    else if (name == kNameHepCapture)
        textField = &hepCapture;
    else if (name == kNameHepPassword)
        textField = &hepPassword;
    else if (name == kNameMediaTos)
        numberField = &mediaTos;
    else if (name == kNameSipTos)
        numberField = &sipTos;
    else if (name != kNameHepCaptureId)
        return false;

    // In every branch the field is written only after the check passes, and the Read helpers write
    // through the pointer only on success, which keeps the promise that a failure leaves the field
    // untouched.
    switch (setting.kind) {
    case Kind::Address:
        // Empty text passes and clears the field. The dotted quad is tried first because
        // IsHostName refuses names made of digits and dots.
        if (!text.empty() && !IsDottedQuad(std::string(text)) && !IsHostName(text)) {
            error = Quoted(text) + " is not an IPv4 address or host name";
            return false;
        }
        *textField = std::string(text);
        return true;
    case Kind::Endpoint: {
        const std::size_t colon = text.rfind(':');
        int port = 0;
        if (!text.empty() && (colon == std::string_view::npos || !IsDottedQuad(std::string(text.substr(0, colon))) ||
                              !ReadPort(text.substr(colon + 1), port))) {
            error = Quoted(text) + " is not IPV4-ADDRESS:PORT (as 127.0.0.1:9470, port 1 to 65535)";
            return false;
        }
        *textField = std::string(text);
        return true;
    }
    case Kind::Ranges: {
        // Parsed only as a check; the field keeps the operator's text, and CAddressRanges' own
        // message becomes the error.
        CAddressRanges ranges;
        std::string why;
        if (!ranges.Parse(text, why)) {
            error = why;
            return false;
        }
        *textField = std::string(text);
        return true;
    }
    case Kind::PortRange: {
        // The relays' own rule, so that nothing the engine would refuse gets
        // past the command line, a config file or the console's start.
        int low = 0;
        int high = 0;
        // low and high are discarded; the field keeps the text as given.
        if (!CRelayPorts::ParseRange(text, low, high)) {
            error = Quoted(text) + " is not a range MIN-MAX of ports from " + std::to_string(CRelayPorts::kLowest) +
                    " to " + std::to_string(CRelayPorts::kHighest) + " that holds an even port";
            return false;
        }
        *textField = std::string(text);
        return true;
    }
    case Kind::Relays:
        // Tested before ReadCount, which would refuse it.
        if (text == "auto") {
            *numberField = kMaxRelaysAuto;
            return true;
        }
        if (!ReadCount(text, *numberField)) {
            error = Quoted(text) + " is not a whole number from 1 to 10000000 or auto";
            return false;
        }
        return true;
    case Kind::Seconds:
        if (!ReadSeconds(text, *numberField)) {
            error = Quoted(text) + " is not a whole number of seconds from 0 to " + std::to_string(kMaxSummaryPeriod);
            return false;
        }
        return true;
    case Kind::Count:
        if (!ReadCount(text, *numberField)) {
            error = Quoted(text) + " is not a whole number from 1 to 10000000";
            return false;
        }
        return true;
    case Kind::Workers:
        if (!ReadWorkers(text, *numberField)) {
            error = Quoted(text) + " is not a whole number from 1 to " + std::to_string(kMaxWorkers) + " or auto";
            return false;
        }
        return true;
    case Kind::Port:
        if (!ReadPort(text, *numberField)) {
            error = Quoted(text) + " is not a port from 1 to 65535";
            return false;
        }
        return true;
    case Kind::File:
        // Empty text passes and means no call records.
        if (!IsFilePath(text)) {
            error = Quoted(text) + " is not a file's path";
            return false;
        }
        *textField = std::string(text);
        return true;
    case Kind::HostPort: {
        const std::size_t colon = text.rfind(':');
        int port = 0;
        if (!text.empty() &&
            (colon == std::string_view::npos ||
             (!IsDottedQuad(std::string(text.substr(0, colon))) && !IsHostName(text.substr(0, colon))) ||
             !ReadPort(text.substr(colon + 1), port))) {
            error = Quoted(text) + " is not ADDRESS:PORT (an IPv4 address or host name, port 1 to 65535)";
            return false;
        }
        *textField = std::string(text);
        return true;
    }
    case Kind::Id32:
        if (!ReadId32(text, hepCaptureId)) {
            error = Quoted(text) + " is not a whole number from 0 to 4294967295";
            return false;
        }
        return true;
    case Kind::Secret:
        // Its text is never quoted back: it is a password.
        if (text.size() > kMaxPassword ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
            error = "is not printable ASCII of at most " + std::to_string(kMaxPassword) + " bytes";
            return false;
        }
        *textField = std::string(text);
        return true;
    case Kind::Tos:
        if (!ReadTos(text, *numberField)) {
            error = Quoted(text) + " is not a whole number from 0 to 255 (or empty: leave it)";
            return false;
        }
        return true;
    case Kind::Switch:
        if (!ReadSwitch(text, *numberField)) {
            error = Quoted(text) + " is not 0 or 1 (or false, true, no, yes, off, on)";
            return false;
        }
        return true;
    }
    // Reached only by a kind that has no case in the switch.
    return false;
}

// Numbers print in decimal, and the markers return to the text Set takes: maxRelays or workers 0
// becomes "auto", a TOS of kTosUntouched becomes empty. An unknown name gives empty text.
std::string CServerSettings::Text(const Setting &setting) const
{
    const std::string_view name = setting.name;
    if (name == kNameListenIP)
        return listenIp;
    if (name == kNameRemoteIP)
        return remoteIp;
    if (name == kNameMetricsListen)
        return metricsListen;
    if (name == kNameTrustedSources)
        return trustedSources;
    if (name == kNameMaxUsers)
        return std::to_string(maxUsers);
    if (name == kNameMaxRelays)
        return maxRelays == kMaxRelaysAuto ? std::string("auto") : std::to_string(maxRelays);
    if (name == kNameStrictLearning)
        return std::to_string(strictLearning);
    if (name == kNameMediaPorts)
        return mediaPorts;
    if (name == kNameWorkers)
        return workers == kWorkersAuto ? std::string("auto") : std::to_string(workers);
    if (name == kNameDrainTimeout)
        return std::to_string(drainTimeout);
    if (name == kNameListenPort)
        return std::to_string(listenPort);
    if (name == kNameRemotePort)
        return std::to_string(remotePort);
    if (name == kNameDiagnostic)
        return std::to_string(diagnostic);
    if (name == kNameShowRates)
        return std::to_string(showRates);
    if (name == kNameCallRecords)
        return callRecords;
    if (name == kNameSummaryPeriod)
        return std::to_string(summaryPeriod);
    if (name == kNameHepCapture)
        return hepCapture;
    if (name == kNameHepCaptureId)
        return std::to_string(hepCaptureId);
    if (name == kNameHepPassword)
        return hepPassword;
    if (name == kNameMediaTos)
        return mediaTos == kTosUntouched ? std::string() : std::to_string(mediaTos);
    if (name == kNameSipTos)
        return sipTos == kTosUntouched ? std::string() : std::to_string(sipTos);
    return {};
}

// Each number is seeded with its default or current value before ReadDword, which leaves it
// untouched on failure, so a missing ListenPort stays 8891. ReadString empties the text on
// failure, and ReadBool sets 0.
void CServerSettings::Load()
{
    const CRegSettings store;
    store.ReadString(kNameListenIP, listenIp);
    uint32_t number = kDefaultListenPort;
    store.ReadDword(kNameListenPort, number);
    listenPort = static_cast<int>(number);
    store.ReadString(kNameRemoteIP, remoteIp);
    number = kDefaultRemotePort;
    store.ReadDword(kNameRemotePort, number);
    remotePort = static_cast<int>(number);
    store.ReadBool(kNameDiagnostic, diagnostic);
    store.ReadString(kNameTrustedSources, trustedSources);
    number = static_cast<uint32_t>(maxUsers);
    store.ReadDword(kNameMaxUsers, number);
    maxUsers = static_cast<int>(number);
    number = static_cast<uint32_t>(maxRelays);
    store.ReadDword(kNameMaxRelays, number);
    maxRelays = static_cast<int>(number);
    store.ReadBool(kNameStrictLearning, strictLearning);
    // ReadString has already emptied the field on failure, so the default must be put back by
    // hand.
    if (!store.ReadString(kNameMediaPorts, mediaPorts))
        mediaPorts = kDefaultMediaPorts;
}

// Each write opens, writes and syncs the store on its own, so if one fails, the values written
// before it stay written.
void CServerSettings::Store() const
{
    const CRegSettings store;
    store.WriteString(kNameListenIP, listenIp);
    store.WriteDword(kNameListenPort, static_cast<uint32_t>(listenPort));
    store.WriteString(kNameRemoteIP, remoteIp);
    store.WriteDword(kNameRemotePort, static_cast<uint32_t>(remotePort));
    store.WriteBool(kNameDiagnostic, diagnostic);
    store.WriteBool(kNameStrictLearning, strictLearning);
}

// Uses a temporary CRegSettings; WriteBool stores 1 only when on is exactly 1, and any other value
// is stored as 0.
void CServerSettings::StoreDiagnostic(int on)
{
    CRegSettings().WriteBool(kNameDiagnostic, on);
}
