// Reading SIPp's closing statistics, for tests that run SIPp as a peer.
#pragma once

#include <QRegularExpression>
#include <QString>

// The cumulative figure of a row of SIPp's last statistics screen
// ("Successful call", "Failed call"); -1 when the row is not there.
inline int SippCount(const QString &output, const QString &row)
{
    const QRegularExpression re(row + R"(\s*\|\s*\d+\s*\|\s*(\d+))");
    int count = -1;
    for (auto it = re.globalMatch(output); it.hasNext();)
        count = it.next().captured(1).toInt();
    return count;
}
