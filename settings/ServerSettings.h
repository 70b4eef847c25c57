// The operator's settings as both front ends keep them: the name of every
// value in the settings store, its default, and how the set is read and
// stored. The console stores them after every successful start; headless
// mode only reads them.
#pragma once

#include <string>

class CServerSettings {
public:
    static constexpr const char *kNameListenIP = "ListenIP";
    static constexpr const char *kNameListenPort = "ListenPort";
    static constexpr const char *kNameRemoteIP = "RemoteIP";
    static constexpr const char *kNameRemotePort = "RemotePort";
    static constexpr const char *kNameDiagnostic = "Diagnostic";

    static constexpr int kDefaultListenPort = 8891;
    static constexpr int kDefaultRemotePort = 5060;

    // Reads every value from the store; one that is missing or unreadable
    // leaves its field at the default (texts empty, the log off).
    void Load();
    // Writes every value; failures are not reported (the next start stores again).
    void Store() const;
    // Writes the diagnostic switch alone, as the console does on every click.
    static void StoreDiagnostic(int on);

    std::string listenIp;
    int listenPort = kDefaultListenPort;
    std::string remoteIp;
    int remotePort = kDefaultRemotePort;
    int diagnostic = 0;
};
