// Ended calls counted into their reason and histograms.
#include "records/CallOutcomes.h"

namespace {
constexpr double kMicro = 1e-6;
constexpr double kPerMillion = 1e-6;
} // namespace

void CCallOutcomes::Observe(const CCallRecord &record)
{
    if (record.reason == CallEnd::Running)
        return;
    ++ended[static_cast<std::size_t>(record.reason) - 1];
    if (record.reason == CallEnd::RelayRefused)
        return;
    const int64_t span =
        record.answeredUs != 0 && record.endUs > record.answeredUs ? record.endUs - record.answeredUs : 0;
    duration.Observe(static_cast<double>(span) * kMicro, kDurationBounds);
    const CRtpFigures *directions[2] = {&record.fromUser, &record.toUser};
    for (std::size_t i = 0; i < 2; ++i) {
        if (directions[i]->expected == 0)
            continue;
        loss[i].Observe(static_cast<double>(directions[i]->LossPpm()) * kPerMillion, kLossBounds);
        jitter[i].Observe(static_cast<double>(directions[i]->jitterUs) * kMicro, kJitterBounds);
    }
}

void CCallOutcomes::Add(const CCallOutcomes &other)
{
    for (std::size_t i = 0; i < kReasons; ++i)
        ended[i] += other.ended[i];
    duration.Add(other.duration);
    for (std::size_t i = 0; i < 2; ++i) {
        loss[i].Add(other.loss[i]);
        jitter[i].Add(other.jitter[i]);
    }
}

uint64_t CCallOutcomes::Ended(CallEnd reason) const
{
    if (reason == CallEnd::Running)
        return 0;
    return ended[static_cast<std::size_t>(reason) - 1];
}
