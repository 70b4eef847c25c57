// What the operator must see: one function for every message of the program
// (texts and captions as the operator knows them). The console shows a modal
// message box; headless mode writes one line on stderr through a queue that
// never blocks the engine.
#pragma once

#include <functional>
#include <string>

enum class OperatorIcon { None, Warning };

// Shows the message and returns when the operator has seen it.
void ShowOperatorMessage(const std::string &text, const std::string &caption, OperatorIcon icon);

// Replaces how messages are shown; an empty sink restores the stderr line
// "<caption>: <text>" (see COperatorMessageQueue). Tests install a sink to record what was shown.
using OperatorMessageSink = std::function<void(const std::string &text, const std::string &caption, OperatorIcon icon)>;
void SetOperatorMessageSink(OperatorMessageSink sink);
