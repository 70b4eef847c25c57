/*
 * Sends each operator message to the installed sink if one is set, otherwise to the stderr queue.
 */
#include "engine/OperatorMessage.h"

#include "engine/OperatorMessageQueue.h"

namespace {
OperatorMessageSink &Sink()
{
    static OperatorMessageSink sink;
    return sink;
}
} // namespace

void ShowOperatorMessage(const std::string &text, const std::string &caption, OperatorIcon icon)
{
    if (Sink()) {
        Sink()(text, caption, icon);
        return;
    }
    // Without a sink the icon is dropped; the queue line holds only caption and text.
    COperatorMessageQueue::Instance().Post(caption, text);
}

void SetOperatorMessageSink(OperatorMessageSink sink)
{
    Sink() = std::move(sink);
}
