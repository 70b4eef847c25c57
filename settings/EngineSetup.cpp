/*
 * Turns a CServerSettings into engine configuration. Apply first re-validates each setting in
 * kApplied by setting its text on a scratch CServerSettings. It then copies the settings and runs
 * CheckTogether on the copy, which tests the media range against the listen and metrics ports and
 * fits MaxRelays to what the range can hold. Only after that does it open the call record file and
 * push each value to CMainObject. Any refusal before the record file therefore returns before the
 * engine is called.
 */
#include "settings/EngineSetup.h"

#include "engine/CallRecordFile.h"
#include "engine/MainObject.h"
#include "media/RelayPorts.h"
#include "sip/AddressRanges.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

// Every setting that Apply hands to the engine.
constexpr std::array kApplied = {
    CServerSettings::kNameDiagnostic, CServerSettings::kNameTrustedSources, CServerSettings::kNameMaxUsers,
    CServerSettings::kNameMaxRelays,  CServerSettings::kNameStrictLearning, CServerSettings::kNameMediaPorts,
    CServerSettings::kNameHepCapture, CServerSettings::kNameHepCaptureId,   CServerSettings::kNameHepPassword,
    CServerSettings::kNameMediaTos,   CServerSettings::kNameSipTos,         CServerSettings::kNameCallRecords,
};

// The port of "ADDRESS:PORT", 0 for an empty or unreadable endpoint.
int EndpointPort(const std::string &endpoint)
{
    // rfind takes the last colon, so an address with colons of its own still yields the trailing
    // port. An endpoint with no colon, including an empty one, gives 0, as does one whose text
    // after the colon does not start with digits.
    const std::size_t colon = endpoint.rfind(':');
    int port = 0;
    if (colon == std::string::npos ||
        std::from_chars(endpoint.data() + colon + 1, endpoint.data() + endpoint.size(), port).ec != std::errc())
        return 0;
    return port;
}

std::string Holds(const std::string &range, const std::string &what, int port)
{
    return std::string(CServerSettings::kNameMediaPorts) + " " + range + " holds " + what + " " + std::to_string(port) +
           ": choose a range without it, or another port";
}

} // namespace

bool CEngineSetup::CheckTogether(CServerSettings &settings, std::vector<std::string> &warnings, std::string &error)
{
    int min = 0;
    int max = 0;
    if (!CRelayPorts::ParseRange(settings.mediaPorts, min, max)) {
        std::string why;
        CServerSettings scratch;
        // The range did not parse, so its text is set on a scratch settings object only to get the
        // validator's own reason into why.
        scratch.Set(*CServerSettings::FindName(CServerSettings::kNameMediaPorts), settings.mediaPorts, why);
        error = std::string(CServerSettings::kNameMediaPorts) + ": " + why;
        return false;
    }
    // Only a non-default range is tested against the listen and metrics ports. A metrics port of 0
    // (none configured, or unreadable) is never tested.
    const bool isDefault = min == CRelayPorts::kDefaultMin && max == CRelayPorts::kDefaultMax;
    const auto within = [min, max](int port) { return port >= min && port <= max; };
    if (!isDefault && within(settings.listenPort)) {
        error = Holds(settings.mediaPorts, std::string("the ") + CServerSettings::kNameListenPort, settings.listenPort);
        return false;
    }
    const int metricsPort = EndpointPort(settings.metricsListen);
    if (!isDefault && metricsPort != 0 && within(metricsPort)) {
        error = Holds(settings.mediaPorts, std::string("the metrics port of ") + CServerSettings::kNameMetricsListen,
                      metricsPort);
        return false;
    }
    // Counts the even ports in [min, max] by rounding min up and max down to even. For
    // 10001..10010 that gives 10002 and 10010, and (10010 - 10002) / 2 + 1 = 5.
    const int evenPorts = (max - (max & 1) - (min + (min & 1))) / 2 + 1;
    if (settings.maxRelays == CServerSettings::kMaxRelaysAuto) {
        settings.maxRelays = evenPorts;
    } else if (settings.maxRelays > evenPorts) {
        warnings.push_back(std::string(CServerSettings::kNameMaxRelays) + " " + std::to_string(settings.maxRelays) +
                           " is more than the " + std::to_string(evenPorts) + " even ports of " +
                           CServerSettings::kNameMediaPorts + " " + settings.mediaPorts + ": lowered to " +
                           std::to_string(evenPorts));
        settings.maxRelays = evenPorts;
    }
    return true;
}

bool CEngineSetup::Apply(const CServerSettings &given, CMainObject &engine, std::vector<std::string> &warnings,
                         std::string &error)
{
    // The console takes any number into its store; nothing reaches the engine
    // that the command line or a config file would refuse.
    for (const char *name : kApplied) {
        // FindName is dereferenced without a null test, so every name in kApplied must be a known
        // setting. Each value is validated on a fresh scratch object, which leaves given
        // untouched.
        const CServerSettings::Setting &setting = *CServerSettings::FindName(name);
        CServerSettings scratch;
        std::string why;
        if (!scratch.Set(setting, given.Text(setting), why)) {
            error = std::string(name) + ": " + why;
            return false;
        }
    }
    // CheckTogether may rewrite maxRelays, so it works on a copy and given stays const.
    CServerSettings settings = given;
    if (!CheckTogether(settings, warnings, error))
        return false;
    // The record file opens now, so that one that cannot be written stops
    // the start with the reason instead of losing every record.
    if (const int failed = engine.callRecords->Open(settings.callRecords); failed != 0) {
        error =
            std::string(CServerSettings::kNameCallRecords) + ": " + settings.callRecords + ": " + std::strerror(failed);
        // On failure the record file is reopened with an empty path before returning.
        engine.callRecords->Open({});
        return false;
    }
    CAddressRanges trusted;
    std::string why;
    // The result is not tested because TrustedSources is in kApplied and so passed the validation
    // loop.
    trusted.Parse(settings.trustedSources, why); // checked above
    // Checked above, so the engine takes it without a message of its own.
    engine.SetMediaPorts(settings.mediaPorts);
    engine.SetDiagnostic(settings.diagnostic);
    engine.SetTrustedSources(trusted);
    engine.SetMaxUsers(static_cast<std::size_t>(settings.maxUsers));
    engine.SetMaxRelays(static_cast<std::size_t>(settings.maxRelays));
    engine.SetStrictLearning(settings.strictLearning != 0);
    engine.SetHepCapture(settings.hepCapture, settings.hepCaptureId, settings.hepPassword);
    engine.SetSipTos(settings.sipTos);
    engine.SetMediaTos(settings.mediaTos);
    // No relay sends to the port this process serves metrics on.
    engine.SetMetricsPort(EndpointPort(settings.metricsListen));
    return true;
}
