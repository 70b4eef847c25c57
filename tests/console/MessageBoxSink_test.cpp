// Operator messages on screen: real boxes on the offscreen platform, clicked
// as the operator would, and the engine going on while they are open.
#include "console/MessageBoxSink.h"

#include "engine/EngineFixture.h"
#include "media/SessionMediaList.h"
#include "media/SocketRTP.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr const char *kFailureCaption = "Quorvel Error";
constexpr const char *kNoPortText = "CSocketRTP::OpenSocket";

// Boxes on screen now; deleted ones (closed, then their deferred delete) are gone.
std::vector<QMessageBox *> OpenBoxes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box != nullptr && box->isVisible())
            boxes.push_back(box);
    return boxes;
}

void CloseAll()
{
    for (QMessageBox *box : OpenBoxes())
        box->button(QMessageBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Installs the message-box sink and presses OK on a box only while its caller
// is still inside the sink (held in a loop of its own), so that a sink which
// blocks fails the test instead of hanging it; a box that does not hold its
// caller is left alone.
class OperatorHand {
public:
    // Looks every period, the first time after one period.
    explicit OperatorHand(std::chrono::milliseconds period)
    {
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon icon) {
            ++inside_;
            CMessageBoxSink::Show(text, caption, icon);
            --inside_;
        });
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (inside_ > 0 && box != nullptr) {
                pressed_ = true;
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer_.start(period);
    }
    ~OperatorHand() { SetOperatorMessageSink({}); }
    OperatorHand(const OperatorHand &) = delete;
    OperatorHand &operator=(const OperatorHand &) = delete;
    // True once a box held its caller.
    bool Pressed() const { return pressed_; }

private:
    QTimer timer_;
    int inside_ = 0;
    bool pressed_ = false;
};

class MessageBoxSink : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_FALSE(hand.Pressed()) << "a message held its caller until OK was pressed";
        CloseAll();
        SetOperatorMessageSink({});
    }
    OperatorHand hand{std::chrono::milliseconds(100)};
};

// Showing a message returns at once: no event loop runs inside the caller (a
// zero timer started before would fire in one), and the box stays on screen
// as the operator knows it until OK is pressed.
TEST_F(MessageBoxSink, ShowsABoxWithoutOwnerAndReturnsAtOnce)
{
    struct Case {
        OperatorIcon icon;
        QMessageBox::Icon shown;
    };
    for (const Case &c :
         {Case{OperatorIcon::Warning, QMessageBox::Warning}, Case{OperatorIcon::None, QMessageBox::NoIcon}}) {
        SCOPED_TRACE(static_cast<int>(c.shown));
        int loopRan = 0;
        QTimer::singleShot(0, [&] { ++loopRan; });
        ShowOperatorMessage("Listen IP or Listen Port is not valid", "Quorvel SIP Server SDK", c.icon);
        EXPECT_EQ(loopRan, 0) << "an event loop ran inside the message";

        const std::vector<QMessageBox *> boxes = OpenBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        QMessageBox *box = boxes.front();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Quorvel SIP Server SDK"));
        EXPECT_EQ(box->text(), QStringLiteral("Listen IP or Listen Port is not valid"));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->icon(), c.shown);
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(box->parentWidget(), nullptr);
        EXPECT_EQ(box->buttons().size(), 1);
        box->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(OpenBoxes().empty()) << "a closed box is deleted";
        CTestLoop::PumpUntil([&] { return loopRan == 1; });
    }
}

// One box per distinct message: a flood of the same message (a relay port per
// new call once every port is taken) opens no second box while the first is
// open; another text or caption gets its own; once closed, it shows again.
TEST_F(MessageBoxSink, RepeatsOfAnOpenMessageAreFolded)
{
    for (int i = 0; i < 50; ++i)
        ShowOperatorMessage(kNoPortText, kFailureCaption, OperatorIcon::None);
    ASSERT_EQ(OpenBoxes().size(), 1u);
    ShowOperatorMessage("CSocketUserNameUDP::OpenSocket", kFailureCaption, OperatorIcon::None);
    ShowOperatorMessage(kNoPortText, "Quorvel SIP Server SDK", OperatorIcon::None);
    EXPECT_EQ(OpenBoxes().size(), 3u);

    CloseAll();
    ASSERT_TRUE(OpenBoxes().empty());
    ShowOperatorMessage(kNoPortText, kFailureCaption, OperatorIcon::None);
    const std::vector<QMessageBox *> again = OpenBoxes();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front()->text(), QString::fromLatin1(kNoPortText));

    // Distinct messages open boxes up to a bound; the rest go to stderr.
    for (std::size_t i = 0; i < CMessageBoxSink::kMaxOpenBoxes + 5; ++i)
        ShowOperatorMessage("Invalid media port range: " + std::to_string(i), "Quorvel SIP Server SDK",
                            OperatorIcon::Warning);
    EXPECT_EQ(OpenBoxes().size(), CMessageBoxSink::kMaxOpenBoxes);
}

// With strict learning an answer goes to the address that sent its request,
// which the router holds while the answer goes down the forwarding path. A
// relay that finds no port tells the operator on that path; the strict mode's
// one-second sweep, if anything let it run then, would free what the router
// holds (under ASan: a use after free). The answer must reach the asker and
// the box must stay for the operator.
class MessageBoxWhileAnAnswerIsForwarded : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        engine->SetStrictLearning(true);
        ASSERT_TRUE(StartEngine());
        engine->router->SetClock([this] { return now; });
    }
    void TearDown() override
    {
        CloseAll();
        EngineFixture::TearDown();
    }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(MessageBoxWhileAnAnswerIsForwarded, TheAnswerReachesItsAskerAndTheBoxStays)
{
    // A range of one even port, taken by someone else: the relay finds none.
    const int base = CTestLoop::FreeUdpPortRange(2);
    ASSERT_NE(base, 0);
    ASSERT_TRUE(engine->mediaList->Ports().SetRange(base, base + 1));
    CSocketRTP occupant;
    ASSERT_EQ(occupant.OpenSocketOnPort(base), 1);

    CTestTunnelUser alice(listenPort);
    ASSERT_TRUE(alice.Send(alice.MakeRequest("INVITE", "alice", "bob", "held-asker")));
    const auto invite = server.Receive();
    ASSERT_TRUE(invite);
    // The transaction is due for the next sweep, which runs once a second.
    now += CProcessSIP::kTransactionLife + std::chrono::seconds(1);

    // Should a box hold the engine, the operator presses OK after the sweep.
    const OperatorHand hand(std::chrono::milliseconds(1500));

    const std::string sdp = "v=0\r\nc=IN IP4 10.0.0.9\r\nm=audio 5000 RTP/AVP 0\r\n";
    std::string answer = CStandInSipServer::MakeResponse(invite->bytes, "200 OK");
    const std::string noBody = "Content-Length: 0\r\n\r\n";
    ASSERT_NE(answer.find(noBody), std::string::npos);
    answer.replace(answer.find(noBody), noBody.size(),
                   "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    ASSERT_TRUE(server.SendTo(listenPort, answer));

    const auto got = alice.Receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("SIP/2.0 200 OK")) << *got;
    EXPECT_FALSE(hand.Pressed()) << "the engine waited for the operator";
    const std::vector<QMessageBox *> boxes = OpenBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front()->windowTitle(), QString::fromLatin1(kFailureCaption));
    EXPECT_EQ(boxes.front()->text(), QString::fromLatin1(kNoPortText));
}

} // namespace
