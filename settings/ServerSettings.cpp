#include "settings/ServerSettings.h"

#include "settings/RegSettings.h"

#include <cstdint>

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
    if (!store.ReadString(kNameMediaPorts, mediaPorts))
        mediaPorts = kDefaultMediaPorts;
}

void CServerSettings::Store() const
{
    const CRegSettings store;
    store.WriteString(kNameListenIP, listenIp);
    store.WriteDword(kNameListenPort, static_cast<uint32_t>(listenPort));
    store.WriteString(kNameRemoteIP, remoteIp);
    store.WriteDword(kNameRemotePort, static_cast<uint32_t>(remotePort));
    store.WriteBool(kNameDiagnostic, diagnostic);
}

void CServerSettings::StoreDiagnostic(int on)
{
    CRegSettings().WriteBool(kNameDiagnostic, on);
}
