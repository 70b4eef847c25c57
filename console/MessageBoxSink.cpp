#include "console/MessageBoxSink.h"

#include "engine/OperatorMessageQueue.h"

#include <QMessageBox>
#include <QString>

#include <map>
#include <utility>
#include <vector>

namespace {
using MessageKey = std::pair<std::string, std::string>; // caption, text

// The boxes on screen now, one per distinct message. A flood that raises the
// same message again (a relay port per new call, say, once every port is
// taken) finds its box here and opens no other.
std::map<MessageKey, QMessageBox *> &OpenBoxes()
{
    static std::map<MessageKey, QMessageBox *> open;
    return open;
}

void Forget(const MessageKey &key, const QMessageBox *box)
{
    const auto it = OpenBoxes().find(key);
    if (it != OpenBoxes().end() && it->second == box)
        OpenBoxes().erase(it);
}
} // namespace

void CMessageBoxSink::Install()
{
    SetOperatorMessageSink(&CMessageBoxSink::Show);
}

void CMessageBoxSink::Show(const std::string &text, const std::string &caption, OperatorIcon icon)
{
    MessageKey key(caption, text);
    if (OpenBoxes().contains(key))
        return; // the operator is looking at this very message already
    if (OpenBoxes().size() >= kMaxOpenBoxes) {
        COperatorMessageQueue::Instance().Post(caption, text);
        return;
    }
    // No parent: the box must appear even while no window of ours is active.
    // Application-modal, so the operator answers it before the dialog, but
    // shown rather than run: a loop of its own would serve sockets and timers
    // in the middle of whatever raised the message.
    auto *box = new QMessageBox(icon == OperatorIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                                QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText); // texts are shown as given, never as markup
    box->setWindowModality(Qt::ApplicationModal);
    // Once OK is pressed the message may show again, even before the box is
    // deleted on the next turn of the loop.
    QObject::connect(box, &QDialog::finished, box, [key, box] { Forget(key, box); });
    QObject::connect(box, &QObject::destroyed, [key, box] { Forget(key, box); });
    OpenBoxes().emplace(std::move(key), box);
    box->show();
}

void CMessageBoxSink::CloseAll()
{
    std::vector<QMessageBox *> boxes;
    for (const auto &[key, box] : OpenBoxes())
        boxes.push_back(box);
    for (QMessageBox *box : boxes)
        delete box; // forgets itself
}
