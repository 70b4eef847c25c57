/*
 * Builds the operator-facing strings of headless mode as plain std::string values; none of these
 * functions logs anything or keeps state. The failure texts add strerror of the given errno and a
 * remedy picked from that errno. StartLine strings together the settings in force, and small
 * helpers show empty optional values as "none", "off" or "untouched".
 */
#include "settings/OperatorTexts.h"

#include "settings/ProductInfo.h"

#include <cerrno>
#include <cstring>

namespace {

// Any nonzero value counts as on.
std::string OnOff(int on)
{
    return on != 0 ? "on" : "off";
}

std::string OrNone(const std::string &text)
{
    // An empty text reads as "none", so the line never shows an empty field.
    return text.empty() ? std::string("none") : text;
}

std::string OrUntouched(const std::string &text)
{
    return text.empty() ? std::string("untouched") : text;
}

// The capture as the start line tells it: the key only as "with a key".
std::string HepCapture(const CServerSettings &settings)
{
    // An empty hepCapture endpoint shows just "off", with neither the id nor the key mentioned.
    if (settings.hepCapture.empty())
        return "off";
    return "to " + settings.hepCapture + " as id " + std::to_string(settings.hepCaptureId) +
           (settings.hepPassword.empty() ? std::string() : " with a key");
}

} // namespace

namespace OperatorTexts {

std::string ListenPortFailed(int port, int error)
{
    const std::string where = std::to_string(port);
    std::string text =
        "cannot open the Listen Port: UDP 0.0.0.0:" + where + " (every IPv4 address): " + std::strerror(error) + "; ";
    // The remedy follows the errno. EADDRINUSE gives the ss command filtered to this port, and
    // EACCES is treated as a privilege problem only below 1024. EMFILE and ENFILE point at the
    // descriptor limit, and anything else just asks for another port. For port 5060 with
    // EADDRINUSE, the hint reads `ss -ulpn 'sport = :5060'`.
    if (error == EADDRINUSE)
        text += "another program (or another sip-tunnel-server) holds the port; `ss -ulpn 'sport = :" + where +
                "'` shows which: stop it or choose another ListenPort";
    else if (error == EACCES && port < 1024)
        text += "a port below 1024 needs CAP_NET_BIND_SERVICE: for the service install the drop-in " +
                std::string(kLowPortDropIn) + " (systemctl edit sip-tunnel-server), or choose a ListenPort from 1024";
    else if (error == EMFILE || error == ENFILE)
        text += "no descriptor is left: raise the open-file limit (LimitNOFILE in the unit)";
    else
        text += "choose another ListenPort";
    return text;
}

std::string TaskWindowFailed(int error)
{
    // An error of 0 prints "unknown reason" rather than strerror's text for 0.
    return std::string("cannot set up the engine's timers and socket watch: ") +
           (error != 0 ? std::strerror(error) : "unknown reason") +
           "; the process may be out of descriptors or memory: raise LimitNOFILE or free memory";
}

std::string MetricsFailed(const std::string &endpoint, const std::string &why)
{
    return "cannot serve metrics on " + endpoint + ": " + why +
           "; choose another MetricsListen port (it is TCP) or leave it empty";
}

std::string ListenIpUnresolvable(const std::string &name)
{
    return "cannot resolve the Listen IP \"" + name +
           "\" (ListenIP): give a dotted IPv4 address or a name this host "
           "resolves";
}

std::string ListenIpNotDerived(const std::string &remote, int remotePort, int error)
{
    return "ListenIP is empty and this host has no address towards the SIP server " + remote + ":" +
           std::to_string(remotePort) + " (" + std::strerror(error) +
           "): set ListenIP (--listen-ip) to the address users reach";
}

std::string ListenIpDerived(const std::string &address, const std::string &remote, int remotePort)
{
    return "ListenIP is empty: users are given " + address + ", this host's address towards the SIP server " + remote +
           ":" + std::to_string(remotePort) +
           " (asked of the kernel); set ListenIP if users reach the server at "
           "another address";
}

std::string DiagnosticLogFailed(const std::string &path, int error)
{
    return "cannot open the diagnostic log " + path + ": " + std::strerror(error) +
           "; its records are lost (counted in sip_tunnel_diagnostic_log_failures_total) until SIGHUP tries "
           "again";
}

std::string StartLine(const CServerSettings &settings, bool listenIpDerived, int workers, const std::string &sends,
                      const std::string &logPath, const std::string &metricsUrl)
{
    // MaxUsers, MaxRelays and the two TOS settings are shown through their stored text, looked up
    // by name, rather than through their numeric fields.
    const auto text = [&settings](const char *name) { return settings.Text(*CServerSettings::FindName(name)); };
    // logPath appears only when diagnostic is nonzero, metrics shows "off" for an empty URL, and
    // listenIpDerived adds " (derived)" after the address.
    return std::string("version ") + ProductInfo::kVersionText + ", users on UDP port " +
           std::to_string(settings.listenPort) + " at " + settings.listenIp + (listenIpDerived ? " (derived)" : "") +
           ", SIP server " + settings.remoteIp + ":" + std::to_string(settings.remotePort) + ", media ports " +
           settings.mediaPorts + ", max users " + text(CServerSettings::kNameMaxUsers) + ", max relays " +
           text(CServerSettings::kNameMaxRelays) + ", strict learning " + OnOff(settings.strictLearning) +
           ", trusted sources " + OrNone(settings.trustedSources) + ", workers " + std::to_string(workers) +
           ", datagram sends " + sends + ", diagnostic log " +
           (settings.diagnostic != 0 ? logPath : std::string("off")) + ", metrics " +
           (metricsUrl.empty() ? std::string("off") : metricsUrl) + ", HEP capture " + HepCapture(settings) +
           ", SIP TOS " + OrUntouched(text(CServerSettings::kNameSipTos)) + ", media TOS " +
           OrUntouched(text(CServerSettings::kNameMediaTos));
}

std::string Summary(uint64_t users, uint64_t relays, uint64_t callsStarted, uint64_t callsEnded,
                    const std::string &drops)
{
    // The call counts and drops cover the period since the previous summary, as the caller
    // supplies them; an empty drops string prints as "none".
    return "summary: users " + std::to_string(users) + ", relays " + std::to_string(relays) +
           "; since the last: " + "calls started " + std::to_string(callsStarted) + ", ended " +
           std::to_string(callsEnded) + ", dropped " + OrNone(drops);
}

std::string Stopped(uint64_t users, uint64_t relays)
{
    return "stopped; live at the stop: users " + std::to_string(users) + ", relays " + std::to_string(relays);
}

} // namespace OperatorTexts
