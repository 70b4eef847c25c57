// The relay key: the user name folded as routes fold it.
#include "media/RelayKey.h"

#include <utility>

CRelayKey::CRelayKey(std::string callIDText, std::string userName)
    : callID(std::move(callIDText)), user(std::move(userName))
{
    for (char &c : user)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}
