// One REGISTER round trip through a running tunnel: the user's REGISTER must
// reach the stand-in SIP server byte for byte, and its 200 OK must come back.
#pragma once

#include "mock/StandInSipServer.h"
#include "mock/TestTunnelUser.h"

#include <gtest/gtest.h>

#include <string>

inline ::testing::AssertionResult RegisterRoundTrip(const CTestTunnelUser &user, const CStandInSipServer &server,
                                                    const std::string &name, const std::string &callID)
{
    const std::string reg = user.MakeRegister(name, callID);
    if (!user.Send(reg))
        return ::testing::AssertionFailure() << "the REGISTER could not be sent";
    const auto atServer = server.Receive();
    if (!atServer)
        return ::testing::AssertionFailure() << "the REGISTER did not reach the SIP server";
    if (atServer->bytes != reg)
        return ::testing::AssertionFailure() << "the SIP server got\n" << atServer->bytes << "\ninstead of\n" << reg;
    if (!server.Answer(*atServer, "200 OK"))
        return ::testing::AssertionFailure() << "the 200 OK could not be sent";
    if (!user.Receive())
        return ::testing::AssertionFailure() << "the 200 OK did not come back to the user";
    return ::testing::AssertionSuccess();
}
