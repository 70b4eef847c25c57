#include "engine/OperatorMessage.h"

#include <cstdio>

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
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

void SetOperatorMessageSink(OperatorMessageSink sink)
{
    Sink() = std::move(sink);
}
