#include "console/MessageBoxSink.h"

#include <QMessageBox>
#include <QString>

#include <set>
#include <utility>

namespace {
// Messages whose box is on screen now. A box runs its own event loop, in which
// the sockets keep being served; a flood that raises the same message again
// (a relay port per new call, say, once every port is taken) would otherwise
// stack one box inside another without bound until the stack gives out.
std::set<std::pair<std::string, std::string>> &OpenBoxes()
{
    static std::set<std::pair<std::string, std::string>> open;
    return open;
}
} // namespace

void CMessageBoxSink::Install()
{
    SetOperatorMessageSink(&CMessageBoxSink::Show);
}

void CMessageBoxSink::Show(const std::string &text, const std::string &caption, OperatorIcon icon)
{
    const auto key = std::make_pair(caption, text);
    if (!OpenBoxes().insert(key).second)
        return; // the operator is looking at this very message already
    struct Closed {
        std::pair<std::string, std::string> key;
        ~Closed() { OpenBoxes().erase(key); }
    } closed{key};

    // No parent: the box must appear even while no window of ours is active,
    // and it is modal for the whole application like the engine expects.
    QMessageBox box(icon == OperatorIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // texts are shown as given, never as markup
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
