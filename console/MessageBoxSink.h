// Shows operator messages as modal message boxes without an owner window.
#pragma once

#include "engine/OperatorMessage.h"

#include <string>

class CMessageBoxSink {
public:
    // Routes every ShowOperatorMessage of the process to Show. Needs a
    // QApplication; the console installs it before it opens the dialog.
    static void Install();
    // Blocks in the box's own event loop until the operator presses OK. The
    // same message raised again while its box is open returns at once.
    static void Show(const std::string &text, const std::string &caption, OperatorIcon icon);
};
