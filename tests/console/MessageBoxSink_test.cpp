// Operator messages on screen: a real modal box, closed by a timer that plays
// the operator pressing OK.
#include "console/MessageBoxSink.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr int kPollMs = 10;

struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool applicationModal = false;
    bool ownerless = false;
    int buttons = 0;
};

TEST(MessageBoxSink, ShowsAModalBoxWithoutOwnerAndReturnsWhenItIsClosed)
{
    struct Case {
        OperatorIcon icon;
        QMessageBox::Icon shown;
    };
    CMessageBoxSink::Install();
    for (const Case &c :
         {Case{OperatorIcon::Warning, QMessageBox::Warning}, Case{OperatorIcon::None, QMessageBox::NoIcon}}) {
        SCOPED_TRACE(static_cast<int>(c.shown));
        std::optional<SeenBox> seen;
        QTimer operatorHand;
        operatorHand.setInterval(kPollMs);
        QObject::connect(&operatorHand, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            seen = SeenBox{box->windowTitle(),
                           box->text(),
                           box->icon(),
                           box->windowModality() == Qt::ApplicationModal,
                           box->parentWidget() == nullptr,
                           static_cast<int>(box->buttons().size())};
            box->button(QMessageBox::Ok)->click();
        });
        operatorHand.start();
        ShowOperatorMessage("Listen IP or Listen Port is not valid", "Quorvel SIP Server SDK", c.icon);
        operatorHand.stop();

        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->caption, QStringLiteral("Quorvel SIP Server SDK"));
        EXPECT_EQ(seen->text, QStringLiteral("Listen IP or Listen Port is not valid"));
        EXPECT_EQ(seen->icon, c.shown);
        EXPECT_TRUE(seen->applicationModal);
        EXPECT_TRUE(seen->ownerless);
        EXPECT_EQ(seen->buttons, 1);
    }
    SetOperatorMessageSink({});
}

// While a box is open its event loop keeps the engine running; the same
// message raised again from inside that loop must not open a box in the box.
TEST(MessageBoxSink, TheSameMessageRaisedWhileItsBoxIsOpenDoesNotNest)
{
    CMessageBoxSink::Install();
    bool raising = false;
    bool raised = false;
    bool nestedBoxOpened = false;
    QTimer operatorHand;
    operatorHand.setInterval(kPollMs);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        if (raising) {
            // A second box came up inside the first: close it so the test ends.
            nestedBoxOpened = true;
            box->button(QMessageBox::Ok)->click();
            return;
        }
        if (!raised) {
            // Raised from inside the open box's loop, as a relay would.
            raising = true;
            ShowOperatorMessage("CSocketRTP::OpenSocket", "Quorvel Error", OperatorIcon::None);
            raising = false;
            raised = true;
            return;
        }
        box->button(QMessageBox::Ok)->click();
    });
    operatorHand.start();
    ShowOperatorMessage("CSocketRTP::OpenSocket", "Quorvel Error", OperatorIcon::None);
    operatorHand.stop();

    EXPECT_TRUE(raised);
    EXPECT_FALSE(nestedBoxOpened);
    // Once closed, the message shows again.
    int again = 0;
    QTimer closer;
    closer.setInterval(kPollMs);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++again;
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start();
    ShowOperatorMessage("CSocketRTP::OpenSocket", "Quorvel Error", OperatorIcon::None);
    closer.stop();
    EXPECT_EQ(again, 1);
    SetOperatorMessageSink({});
}

} // namespace
