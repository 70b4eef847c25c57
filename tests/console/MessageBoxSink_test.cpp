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

} // namespace
