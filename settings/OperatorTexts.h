// The words headless mode uses for the operator about its start, its work and
// its stop: the start line, the start failures with what to do, the warnings,
// the summary line and the stop line. Defined once here; the console keeps the
// engine's own messages.
#pragma once

#include "settings/ServerSettings.h"

#include <cstdint>
#include <string>

namespace OperatorTexts {

// Where the package keeps the drop-in that lets the service bind a low port.
inline constexpr const char *kLowPortDropIn = "/usr/share/doc/sip-tunnel-server/low-port.conf";

// The Listen Port could not be opened; error is errno.
std::string ListenPortFailed(int port, int error);
// The engine's timers could not be set up; error is errno (0: none given).
std::string TaskWindowFailed(int error);
// The metrics endpoint could not listen; why is the listener's own reason.
std::string MetricsFailed(const std::string &endpoint, const std::string &why);
// ListenIP names a host that does not resolve.
std::string ListenIpUnresolvable(const std::string &name);
// ListenIP is empty and the kernel knows no address towards the SIP server.
std::string ListenIpNotDerived(const std::string &remote, int remotePort, int error);
// ListenIP was empty: the address found towards the SIP server is used.
std::string ListenIpDerived(const std::string &address, const std::string &remote, int remotePort);
// The diagnostic log at path could not be opened; error is errno.
std::string DiagnosticLogFailed(const std::string &path, int error);

// What the running server is, in one line (after the version): the settings
// in force and where its output goes. workers: processes; sends: how the
// datagrams leave; logPath: the diagnostic log's full path.
std::string StartLine(const CServerSettings &settings, bool listenIpDerived, int workers, const std::string &sends,
                      const std::string &logPath, const std::string &metricsUrl);
// The periodic summary: what lives now and what happened since the last one.
// drops: "reason +N, ..." or empty.
std::string Summary(uint64_t users, uint64_t relays, uint64_t callsStarted, uint64_t callsEnded,
                    const std::string &drops);
// The last line: what the stop cut off.
std::string Stopped(uint64_t users, uint64_t relays);

} // namespace OperatorTexts
