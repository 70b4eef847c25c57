// The operator's settings as both front ends keep them: the name of every
// value in the settings store, its default, and how the set is read and
// stored. The console stores the five of its fields after every successful
// start; headless mode only reads them. "MediaPorts" has no field: it is
// read by both and written by neither.
#pragma once

#include <string>

class CServerSettings {
public:
    static constexpr const char *kNameListenIP = "ListenIP";
    static constexpr const char *kNameListenPort = "ListenPort";
    static constexpr const char *kNameRemoteIP = "RemoteIP";
    static constexpr const char *kNameRemotePort = "RemotePort";
    static constexpr const char *kNameDiagnostic = "Diagnostic";
    static constexpr const char *kNameMediaPorts = "MediaPorts";

    static constexpr int kDefaultListenPort = 8891;
    static constexpr int kDefaultRemotePort = 5060;
    // The relay port range MIN-MAX: firewalls need a fixed one.
    static constexpr const char *kDefaultMediaPorts = "1024-65532";

    // Reads every value from the store; one that is missing or unreadable
    // leaves its field at the default (texts empty, the log off).
    void Load();
    // Writes the console's five values; failures are not reported (the next
    // start stores again).
    void Store() const;
    // Writes the diagnostic switch alone, as the console does on every click.
    static void StoreDiagnostic(int on);

    std::string listenIp;
    int listenPort = kDefaultListenPort;
    std::string remoteIp;
    int remotePort = kDefaultRemotePort;
    int diagnostic = 0;
    std::string mediaPorts = kDefaultMediaPorts; // checked when the engine takes it
};
