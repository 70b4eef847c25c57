#include "console/QuorvelLutriskDlg.h"

#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "settings/EngineSetup.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimerEvent>

#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

// Outside any namespace, as Qt requires: the icon lives in the static
// console library, whose resource initialiser nothing else references.
static void InitConsoleResources()
{
    Q_INIT_RESOURCE(console);
}

namespace {

// The dialog is laid out in dialog units of this font; where it is missing the
// first installed fallback with similar (wide, screen-oriented) shapes serves.
constexpr const char *kFontFamily = "Verdana";
constexpr const char *kFontFallback = "DejaVu Sans";
constexpr int kFontPointSize = 10;
constexpr int kBoldWeight = 700;

// Dialog units as the platform defines them: a horizontal unit is a quarter of
// the font's average letter width, a vertical unit an eighth of its height.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kLettersPerCase = 26;
constexpr int kHorzQuarters = 4;
constexpr int kVertEighths = 8;

class DialogUnits {
public:
    explicit DialogUnits(const QFont &font)
    {
        const QFontMetrics fm(font);
        const int extent = fm.horizontalAdvance(QString::fromLatin1(kAlphabet.data(), kAlphabet.size()));
        m_baseX = (extent / kLettersPerCase + 1) / 2;
        m_baseY = fm.height();
    }
    int X(int dlu) const { return MulDiv(dlu, m_baseX, kHorzQuarters); }
    int Y(int dlu) const { return MulDiv(dlu, m_baseY, kVertEighths); }
    // Both corners are mapped, so neighbouring controls meet exactly as the
    // template intends whatever the rounding.
    QRect Rect(int x, int y, int w, int h) const
    {
        return QRect(QPoint(X(x), Y(y)), QPoint(X(x + w) - 1, Y(y + h) - 1));
    }

private:
    static int MulDiv(int value, int num, int den) { return (value * num + den / 2) / den; }
    int m_baseX = 0;
    int m_baseY = 0;
};

// A decimal integer as the operator types it: blanks or tabs around, an
// optional sign, at least one digit, nothing else. Values beyond int saturate.
// Returns false and leaves out untouched otherwise.
bool ParseDecimalInt(std::string_view text, int &out)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    // Accumulate in 64 bits but stop growing once past the int range, so any
    // length of digits costs one pass and cannot overflow.
    constexpr int64_t kLimit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (value <= kLimit)
            value = value * 10 + (c - '0');
    }
    if (negative)
        out = value >= kLimit ? INT_MIN : static_cast<int>(-value);
    else
        out = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    return true;
}

} // namespace

CQuorvelLutriskDlg::CQuorvelLutriskDlg(QWidget *parent) : QDialog(parent)
{
    InitConsoleResources();
    setWindowTitle(QString::fromLatin1(kCaption));
    // A top-level window with caption, system menu and minimise box, listed on
    // the task bar, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font;
    font.setFamilies({QString::fromLatin1(kFontFamily), QString::fromLatin1(kFontFallback)});
    font.setPointSize(kFontPointSize);
    setFont(font);
    CreateControls();

    CServerSettings settings;
    settings.Load();
    m_strListenIP = settings.listenIp;
    m_nListenPort = settings.listenPort;
    m_strRemoteIP = settings.remoteIp;
    m_nRemotePort = settings.remotePort;
    m_bDiagnostic = settings.diagnostic;
    m_bStrictLearning = settings.strictLearning;
    UpdateData(false);

    m_hIcon.addFile(QStringLiteral(":/console/icon-16.png"));
    m_hIcon.addFile(QStringLiteral(":/console/icon-32.png"));
    m_hIcon.addFile(QStringLiteral(":/console/icon-64.png"));
    m_hIcon.addFile(QStringLiteral(":/console/icon-128.png"));
    setWindowIcon(m_hIcon);

    m_pMainObject = std::make_unique<CMainObject>();
    // The checkbox shows the stored setting, so the log must follow it from
    // the start rather than only after the first click. The settings without
    // a field are applied at every start (OnBnClickedStartServer).
    m_pMainObject->SetDiagnostic(m_bDiagnostic);

    QFont bold = m_labelStatus->font();
    bold.setWeight(static_cast<QFont::Weight>(kBoldWeight));
    m_labelStatus->setFont(bold);
    SetStatus(kTextNotRunning);
    m_editListenIP->setFocus();
}

CQuorvelLutriskDlg::~CQuorvelLutriskDlg()
{
    m_rateTimer.stop();
    // Closing the window is a clean stop: every live call's record and
    // quality report go out before the relays close.
    m_pMainObject->EndAllCalls();
    m_pMainObject.reset();
}

void CQuorvelLutriskDlg::CreateControls()
{
    const DialogUnits du(font());
    // Created in template order, which is also the tab order.
    auto label = [&](const char *text, int x, int y, int w, int h) {
        auto *l = new QLabel(QString::fromLatin1(text), this);
        l->setFont(font());
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setGeometry(du.Rect(x, y, w, h));
        return l;
    };
    auto edit = [&](int x, int y, int w, int h) {
        auto *e = new QLineEdit(this);
        e->setFont(font());
        e->setGeometry(du.Rect(x, y, w, h));
        return e;
    };
    auto button = [&](const char *text, int x, int y, int w, int h) {
        auto *b = new QPushButton(QString::fromLatin1(text), this);
        b->setFont(font());
        // No default button: Enter is the dialog's (see keyPressEvent).
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setGeometry(du.Rect(x, y, w, h));
        return b;
    };

    label("Listen IP:", 23, 14, 92, 8);
    m_editListenIP = edit(23, 24, 97, 12);
    label("Listen Port:", 129, 14, 40, 8);
    m_editListenPort = edit(129, 24, 52, 12);
    label("Remote SIP Server IP:", 23, 53, 75, 8);
    m_editRemoteIP = edit(23, 63, 158, 12);
    label("Remote SIP Server Port:", 23, 80, 82, 8);
    m_editRemotePort = edit(23, 90, 158, 12);
    m_checkDiagnostic = new QCheckBox(QStringLiteral("Diagnostic Log "), this);
    m_checkDiagnostic->setFont(font());
    m_checkDiagnostic->setGeometry(du.Rect(117, 108, 64, 10));
    m_checkStrictLearning = new QCheckBox(QStringLiteral("Strict Learning"), this);
    m_checkStrictLearning->setFont(font());
    m_checkStrictLearning->setGeometry(du.Rect(23, 108, 90, 10));
    m_buttonStart = button("Start Server", 23, 128, 185, 19);
    m_buttonStop = button("Stop Server", 23, 151, 185, 19);
    label("Outbound Data Rate (Bytes/sec):", 23, 185, 113, 8);
    m_labelOutbound = label("0", 139, 185, 86, 8);
    label("Inbound Data Rate (Bytes/sec):", 28, 196, 108, 8);
    m_labelInbound = label("0", 139, 196, 86, 8);
    m_labelStatus = label("", 46, 224, 143, 8);
    m_labelStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    setTabOrder(m_editListenIP, m_editListenPort);
    setTabOrder(m_editListenPort, m_editRemoteIP);
    setTabOrder(m_editRemoteIP, m_editRemotePort);
    setTabOrder(m_editRemotePort, m_checkStrictLearning);
    setTabOrder(m_checkStrictLearning, m_checkDiagnostic);
    setTabOrder(m_checkDiagnostic, m_buttonStart);
    setTabOrder(m_buttonStart, m_buttonStop);

    connect(m_buttonStart, &QPushButton::clicked, this, &CQuorvelLutriskDlg::OnBnClickedStartServer);
    connect(m_buttonStop, &QPushButton::clicked, this, &CQuorvelLutriskDlg::OnBnClickedStopServer);
    connect(m_checkDiagnostic, &QCheckBox::clicked, this, &CQuorvelLutriskDlg::OnBnClickedDiagnostic);

    setFixedSize(du.X(kWidthDlu), du.Y(kHeightDlu));
}

QWidget *CQuorvelLutriskDlg::Control(int id) const
{
    switch (id) {
    case kIdStartServer:
        return m_buttonStart;
    case kIdListenPort:
        return m_editListenPort;
    case kIdStopServer:
        return m_buttonStop;
    case kIdListenIP:
        return m_editListenIP;
    case kIdOutboundRate:
        return m_labelOutbound;
    case kIdInboundRate:
        return m_labelInbound;
    case kIdRemoteIP:
        return m_editRemoteIP;
    case kIdRemotePort:
        return m_editRemotePort;
    case kIdStatus:
        return m_labelStatus;
    case kIdDiagnostic:
        return m_checkDiagnostic;
    case kIdStrictLearning:
        return m_checkStrictLearning;
    default:
        return nullptr;
    }
}

bool CQuorvelLutriskDlg::UpdateData(bool saveAndValidate)
{
    if (!saveAndValidate) {
        m_editListenPort->setText(QString::number(m_nListenPort));
        m_editListenIP->setText(QString::fromStdString(m_strListenIP));
        m_editRemoteIP->setText(QString::fromStdString(m_strRemoteIP));
        m_editRemotePort->setText(QString::number(m_nRemotePort));
        m_checkDiagnostic->setChecked(m_bDiagnostic != 0);
        m_checkStrictLearning->setChecked(m_bStrictLearning != 0);
        return true;
    }
    auto failInteger = [](QLineEdit *field) {
        ShowOperatorMessage(kTextEnterInteger, kAppName, OperatorIcon::Warning);
        field->setFocus();
        field->selectAll();
        return false;
    };
    if (!ParseDecimalInt(m_editListenPort->text().toStdString(), m_nListenPort))
        return failInteger(m_editListenPort);
    m_strListenIP = m_editListenIP->text().toStdString();
    m_strRemoteIP = m_editRemoteIP->text().toStdString();
    if (!ParseDecimalInt(m_editRemotePort->text().toStdString(), m_nRemotePort))
        return failInteger(m_editRemotePort);
    m_bDiagnostic = m_checkDiagnostic->isChecked() ? 1 : 0;
    m_bStrictLearning = m_checkStrictLearning->isChecked() ? 1 : 0;
    return true;
}

void CQuorvelLutriskDlg::SetStatus(const char *text)
{
    m_labelStatus->setText(QString::fromLatin1(text));
}

void CQuorvelLutriskDlg::StoreSettings() const
{
    CServerSettings settings;
    settings.listenIp = m_strListenIP;
    settings.listenPort = m_nListenPort;
    settings.remoteIp = m_strRemoteIP;
    settings.remotePort = m_nRemotePort;
    settings.diagnostic = m_bDiagnostic;
    settings.strictLearning = m_bStrictLearning;
    settings.Store();
}

void CQuorvelLutriskDlg::OnBnClickedStartServer()
{
    // A field that does not read has been reported; the start goes on with
    // the values as far as they could be read.
    UpdateData(true);
    // Reading may have stopped at a port field; the boxes are read regardless.
    m_bStrictLearning = m_checkStrictLearning->isChecked() ? 1 : 0;
    m_bDiagnostic = m_checkDiagnostic->isChecked() ? 1 : 0;
    // The settings without a field (bounds, trusted sources, the relay port
    // range...) come from the store, read anew at each start, and reach the
    // engine through the same step and checks as in headless mode. One that
    // is refused stops the engine as a failed start does.
    CServerSettings settings;
    settings.Load();
    settings.listenIp = m_strListenIP;
    settings.listenPort = m_nListenPort;
    settings.remoteIp = m_strRemoteIP;
    settings.remotePort = m_nRemotePort;
    settings.diagnostic = m_bDiagnostic;
    settings.strictLearning = m_bStrictLearning;
    std::vector<std::string> warnings;
    std::string error;
    const bool applied = CEngineSetup::Apply(settings, *m_pMainObject, warnings, error);
    if (!applied)
        ShowOperatorMessage(error, CMainObject::kMessageCaption, OperatorIcon::Warning);
    for (const std::string &warning : warnings)
        ShowOperatorMessage(warning, CMainObject::kMessageCaption, OperatorIcon::Warning);
    const bool started =
        applied && m_pMainObject->Start(m_strListenIP, m_nListenPort, m_strRemoteIP, m_nRemotePort) != 0;
    if (!started) {
        m_pMainObject->Stop();
        // The engine has told the operator and is stopped now, even if an
        // earlier start had succeeded: the window must not claim otherwise.
        // The settings stay as they were, so a wrong entry is not remembered.
        m_rateTimer.stop();
        SetStatus(kTextNotRunning);
        return;
    }
    StoreSettings();
    m_rateTimer.start(kRatePeriodMs, this);
    SetStatus(kTextRunning);
}

void CQuorvelLutriskDlg::OnBnClickedStopServer()
{
    m_rateTimer.stop();
    m_pMainObject->Stop();
    SetStatus(kTextNotRunning);
}

void CQuorvelLutriskDlg::OnBnClickedDiagnostic()
{
    UpdateData(true);
    // Reading stops at a port field that is not a number, before the
    // checkbox; the switch must still follow what the operator sees.
    m_bDiagnostic = m_checkDiagnostic->isChecked() ? 1 : 0;
    m_pMainObject->SetDiagnostic(m_bDiagnostic);
    CServerSettings::StoreDiagnostic(m_bDiagnostic);
}

void CQuorvelLutriskDlg::OnTimer(int id)
{
    if (id != kRateTimer)
        return;
    m_labelOutbound->setText(QString::number(m_pMainObject->GetOutboundRate()));
    m_labelInbound->setText(QString::number(m_pMainObject->GetInboundRate()));
}

void CQuorvelLutriskDlg::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_rateTimer.timerId())
        OnTimer(kRateTimer);
    QDialog::timerEvent(event);
}

void CQuorvelLutriskDlg::OnOK()
{
    if (!UpdateData(true))
        return;
    accept();
}

void CQuorvelLutriskDlg::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->key() == Qt::Key_Enter && event->modifiers() == Qt::KeypadModifier);
    if (enter && plain) {
        // A push button that has the focus takes Enter for itself, as the
        // platform's dialogs do; anywhere else Enter reads the fields and
        // closes. Esc (below) closes without reading.
        if (auto *focused = qobject_cast<QPushButton *>(focusWidget())) {
            focused->click();
            return;
        }
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);
}
