// Shows operator messages as message boxes without an owner window; showing
// one never waits for the operator.
#pragma once

#include "engine/OperatorMessage.h"

#include <cstddef>
#include <string>

class CMessageBoxSink {
public:
    // Distinct messages on screen at once; more go to stderr as in headless mode.
    static constexpr std::size_t kMaxOpenBoxes = 16;

    // Routes every ShowOperatorMessage of the process to Show. Needs a
    // QApplication; the console installs it before it opens the dialog.
    static void Install();
    // Opens a box for the message and returns at once: the box stays until
    // the operator presses OK, while the caller (the engine, mid-datagram)
    // goes on. The same text and caption again while its box is open opens no
    // second box.
    static void Show(const std::string &text, const std::string &caption, OperatorIcon icon);
    // Closes every box still open (the console's dialog has gone).
    static void CloseAll();
};
