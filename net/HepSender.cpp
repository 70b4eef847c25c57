// The capture socket: encode into the send queue's room, queue, count.
#include "net/HepSender.h"

#include "net/SendQueue.h"

bool CHepSender::Open(uint32_t collectorIp, int collectorPort, uint32_t captureId, const std::string &authKey)
{
    Close();
    collectorIp_ = collectorIp;
    collectorPort_ = collectorPort;
    captureId_ = captureId;
    authKey_ = authKey;
    // Datagrams longer than one byte are consumed unread.
    return socket_.Open(0, 0, kSocketBuffer, [this] {
        socket_.ReceiveEach(1, kMaxDiscardPerWakeup, [](const CDatagram &) { return CUdpSocket::Next::More; });
    });
}

void CHepSender::Close()
{
    socket_.Close();
}

void CHepSender::Send(CHepPacket packet)
{
    // Counted before any check, so closed, oversized and refused messages all appear in both
    // counters.
    ++counters_.hepMessages;
    if (!socket_.IsOpen()) {
        ++counters_.hepDropped;
        return;
    }
    packet.captureId = captureId_;
    packet.authKey = authKey_;
    const int64_t length = CHepEncoder::Length(packet);
    if (length > CSendQueue::kMaxDatagram) {
        ++counters_.hepDropped;
        return;
    }
    // The packet is encoded straight into the send queue's room, so passing that pointer to SendTo
    // queues it without a copy.
    char *room = CUdpSocket::SendArea(static_cast<int>(length));
    const int written = CHepEncoder::Encode(packet, room, static_cast<int>(length));
    if (written <= 0) {
        ++counters_.hepDropped;
        return;
    }
    // Refusals that happen later are counted through this pointer in hepDropped.
    socket_.SendTo(room, written, collectorIp_, collectorPort_, &counters_.hepDropped);
}
