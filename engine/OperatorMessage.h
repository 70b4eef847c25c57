// What the operator must see: one function for every message of the program
// (texts and captions as the operator knows them). The console shows a
// message box; headless mode writes one line on stderr through a queue. No
// sink blocks or runs the event loop: the engine calls this mid-datagram.
#pragma once

#include <functional>
#include <string>

enum class OperatorIcon { None, Warning };

// Hands the message to the sink and returns at once, before the operator has
// seen it; the caller goes on as it would after the click.
void ShowOperatorMessage(const std::string &text, const std::string &caption, OperatorIcon icon);

// Replaces how messages are shown; an empty sink restores the stderr line
// "<caption>: <text>" (see COperatorMessageQueue). Tests install a sink to record what was shown.
using OperatorMessageSink = std::function<void(const std::string &text, const std::string &caption, OperatorIcon icon)>;
void SetOperatorMessageSink(OperatorMessageSink sink);
