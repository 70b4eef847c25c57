#include "console/MessageBoxSink.h"

#include <QMessageBox>
#include <QString>

void CMessageBoxSink::Install()
{
    SetOperatorMessageSink(&CMessageBoxSink::Show);
}

void CMessageBoxSink::Show(const std::string &text, const std::string &caption, OperatorIcon icon)
{
    // No parent: the box must appear even while no window of ours is active,
    // and it is modal for the whole application like the engine expects.
    QMessageBox box(icon == OperatorIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // texts are shown as given, never as markup
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
