#include "shell/dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>
#include <vector>

#include "foundation/config_editor.h"
#include "foundation/config_store.h"
#include "foundation/helpers.h"
#include "foundation/param_settings.h"
#include "platform/shell_hooks.h"
#include "shell/app_window.h"
#include "shell/artwork.h"

namespace {

const char kFlagSet[] = "Y";
// How long the wait dialog waits for the window system to map and draw a
// window before it goes on regardless.
constexpr int kExposeWaitMs = 1000;

// One character per byte, with the length passed along so that a zero byte does not cut the text
// short.
QString Text(const std::string& value) { return QString::fromLatin1(value.data(), static_cast<int>(value.size())); }

// What the operator typed, as bytes: anything outside ASCII then fails the
// parameter's rule instead of being replaced quietly.
std::string Bytes(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

// The window hints ask for a title without a close button. The child widgets belong to the dialog,
// which deletes them.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle("About");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    auto* banner = new QLabel(this);
    banner->setPixmap(MakeAboutBanner(300, 64));
    banner->setAlignment(Qt::AlignCenter);
    auto* band = new QLabel(this);
    band->setPixmap(MakeAboutBand(300, 24));
    band->setAlignment(Qt::AlignCenter);
    m_partner = new QLabel(this);
    m_partner->setAlignment(Qt::AlignCenter);
    m_partner->setWordWrap(true);
    m_partner->setMinimumSize(260, 60);
    m_version = new QLabel(this);
    m_version->setAlignment(Qt::AlignCenter);
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(banner);
    layout->addWidget(band);
    layout->addWidget(m_partner);
    layout->addWidget(m_version);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    OnInitDialog();
}

void CAboutDlg::OnInitDialog() {
    m_version->setText(VERSION_TEXT);
    m_partner->setText(Text(GetParamValue(PARAM_PARTNER_NAME)));
}

CPleaseWaitDlg::CPleaseWaitDlg() : QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint) {
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Box);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    m_message = new QLabel(frame);
    m_message->setMinimumWidth(280);
    layout->addWidget(m_message);
    layout->addWidget(new QLabel("Please Wait . . .", frame));
}

CPleaseWaitDlg::~CPleaseWaitDlg() {
    // A dialog dropped while still shown must not leave its owner disabled.
    if (m_bCreated) DestroyWindow();
}

bool CPleaseWaitDlg::Show(QWidget* parent) {
    m_pOwner = parent != nullptr ? parent->window() : GetAppMainWindow();
    if (m_pOwner != nullptr && m_pOwner->isEnabled()) {
        m_pOwner->setEnabled(false);
        m_bOwnerDisabled = true;
    }
    // Until the window system has placed a freshly shown owner, its position
    // is not yet where the operator sees it.
    if (m_pOwner != nullptr && m_pOwner->isVisible()) WaitUntilExposed(*m_pOwner);
    adjustSize();
    if (m_pOwner != nullptr) {
        if (m_pOwner->windowHandle() != nullptr) {
            create();
            windowHandle()->setTransientParent(m_pOwner->windowHandle());
        }
        move(m_pOwner->frameGeometry().center() - rect().center());
    }
    m_bPainted = false;
    show();
    m_bCreated = true;
    // What follows may block the window thread for a moment: the dialog is
    // on the screen and drawn first.
    WaitUntilExposed(*this);
    return true;
}

bool CPleaseWaitDlg::WaitUntilExposed(QWidget& window) {
    const auto drawn = [&] {
        const QWindow* handle = window.windowHandle();
        return handle != nullptr && handle->isExposed() && (&window != this || m_bPainted);
    };
    QElapsedTimer waited;
    waited.start();
    while (!drawn() && waited.elapsed() < kExposeWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    return drawn();
}

void CPleaseWaitDlg::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    m_bPainted = true;
}

namespace {
std::function<void(const std::string&)>& MessageObserver() {
    static std::function<void(const std::string&)> observer;
    return observer;
}
}  // namespace

void CPleaseWaitDlg::SetMessageObserver(std::function<void(const std::string&)> observer) {
    MessageObserver() = std::move(observer);
}

void CPleaseWaitDlg::SetMessage(const std::string& text) {
    m_message->setText(Text(text));
    if (MessageObserver()) MessageObserver()(text);
    // The window thread may block right after this (a stop waits for posts
    // in flight): paint now, without handling any other event.
    if (m_bCreated) repaint();
}

std::string CPleaseWaitDlg::GetMessage() const { return Bytes(m_message->text()); }

void CPleaseWaitDlg::EnableOwner() {
    // Acts only on what Show disabled; the flag is then cleared, so a second call does nothing.
    if (m_bOwnerDisabled && m_pOwner != nullptr) m_pOwner->setEnabled(true);
    m_bOwnerDisabled = false;
}

bool CPleaseWaitDlg::DestroyWindow() {
    // The owner is enabled before the dialog disappears, so that it can take the activation. The
    // object itself lives on and can be shown again.
    EnableOwner();
    hide();
    m_bCreated = false;
    return true;
}

// A close request from the window system, such as Alt+F4, is refused here; accept and reject are
// empty for the same reason, leaving DestroyWindow as the way to end the wait.
void CPleaseWaitDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

CSetupDlg::CSetupDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Setup Quorlan Parameters");
    auto* layout = new QVBoxLayout(this);

    auto* merchant = new QGroupBox("Merchant Information", this);
    auto* merchantForm = new QFormLayout(merchant);
    m_editURL = new QLineEdit(merchant);
    m_editStoreID = new QLineEdit(merchant);
    m_editStoreKey = new QLineEdit(merchant);
    m_editStoreKey->setEchoMode(QLineEdit::Password);
    merchantForm->addRow("Concord EFSnet URL", m_editURL);
    merchantForm->addRow("Assigned Store ID:", m_editStoreID);
    merchantForm->addRow("Assigned Store KEY:", m_editStoreKey);

    auto* client = new QGroupBox("QOrl Information", this);
    auto* clientLayout = new QVBoxLayout(client);
    auto* passwordRow = new QHBoxLayout;
    m_btnUsePassword = new QCheckBox("Use Client / Server Password", client);
    m_editPassword = new QLineEdit(client);
    m_editPassword->setEchoMode(QLineEdit::Password);
    passwordRow->addWidget(m_btnUsePassword);
    passwordRow->addWidget(m_editPassword);
    m_checkGoToTray = new QCheckBox("Go To System Tray when Minimized.", client);
    m_checkNoConnect = new QCheckBox("Do Not Connect To Concord on Startup", client);
    clientLayout->addLayout(passwordRow);
    clientLayout->addWidget(m_checkGoToTray);
    clientLayout->addWidget(m_checkNoConnect);
    connect(m_btnUsePassword, &QCheckBox::toggled, m_editPassword, &QWidget::setEnabled);

    m_btnOK = new QPushButton("OK", this);
    m_btnOK->setDefault(true);
    connect(m_btnOK, &QPushButton::clicked, this, [this] { OnOK(); });
    // Esc and the title bar's close end the dialog the same way.
    m_btnCancel = new QPushButton("Cancel", this);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_btnOK);
    buttons->addWidget(m_btnCancel);

    layout->addWidget(merchant);
    layout->addWidget(client);
    layout->addLayout(buttons);
    setMinimumWidth(560);
    OnInitDialog();
}

bool CSetupDlg::LoadSettings() {
    // A single copy serves all the reads below, so the values belong together.
    const CParamMap params = g_configStore.GetParamSettings().GetParamMap();
    // Only exactly Y counts as set; any other stored text reads as off.
    m_bUsePassword = params.GetValue(PARAM_USE_PASSWORD) == kFlagSet;
    // With the switch off a stored password is not loaded, so the box opens empty; OnOK in turn
    // leaves the password out of its write.
    m_strPassword = m_bUsePassword ? params.GetValue(PARAM_PASSWORD) : std::string();
    m_strStoreID = params.GetValue(PARAM_STORE_ID);
    m_strStoreKey = params.GetValue(PARAM_STORE_KEY);
    m_strURL = params.GetValue(PARAM_DESTINATION_HOST);
    m_bGoToTray = params.GetValue(PARAM_TRAY_WHEN_MINIMIZED) == kFlagSet;
    m_bNoConnect = params.GetValue(PARAM_NO_CONNECT_ON_STARTUP) == kFlagSet;
    return true;
}

void CSetupDlg::DoDataExchange(bool save) {
    if (save) {
        m_bUsePassword = m_btnUsePassword->isChecked();
        m_strPassword = Bytes(m_editPassword->text());
        m_strStoreID = Bytes(m_editStoreID->text());
        m_strStoreKey = Bytes(m_editStoreKey->text());
        m_strURL = Bytes(m_editURL->text());
        m_bGoToTray = m_checkGoToTray->isChecked();
        m_bNoConnect = m_checkNoConnect->isChecked();
        return;
    }
    m_btnUsePassword->setChecked(m_bUsePassword);
    m_editPassword->setText(Text(m_strPassword));
    // Needed besides the toggled connection: a new check box is already unchecked, so
    // setChecked(false) emits no signal and the field would stay enabled.
    m_editPassword->setEnabled(m_bUsePassword);
    m_editStoreID->setText(Text(m_strStoreID));
    m_editStoreKey->setText(Text(m_strStoreKey));
    m_editURL->setText(Text(m_strURL));
    m_checkGoToTray->setChecked(m_bGoToTray);
    m_checkNoConnect->setChecked(m_bNoConnect);
}

void CSetupDlg::OnInitDialog() {
    LoadSettings();
    DoDataExchange(false);
}

void CSetupDlg::OnOK() {
    DoDataExchange(true);
    // Off is written as N rather than left out, so clearing a box replaces an earlier Y.
    const auto flag = [](bool set) { return std::string(set ? "Y" : "N"); };
    std::vector<std::pair<int, std::string>> values = {
        {PARAM_DESTINATION_HOST, m_strURL},
        {PARAM_STORE_ID, m_strStoreID},
        {PARAM_STORE_KEY, m_strStoreKey},
        {PARAM_USE_PASSWORD, flag(m_bUsePassword)},
        {PARAM_NO_CONNECT_ON_STARTUP, flag(m_bNoConnect)},
        {PARAM_TRAY_WHEN_MINIMIZED, flag(m_bGoToTray)},
    };
    // Without the switch the box is empty and unused: keep what is stored.
    if (m_bUsePassword) values.push_back({PARAM_PASSWORD, m_strPassword});
    std::string message;
    // A refusal returns with the dialog open and the typed text untouched, so the operator can
    // correct the value named in the message.
    if (!SetStoredParameters(g_configStore.Directory(), values, message)) {
        AppMessageBox(message, platform::MB_OK | platform::MB_ICONEXCLAMATION);
        return;
    }
    // The write was given only the directory, so the configuration is loaded again before the
    // dialog closes.
    g_configStore.LoadConfiguration();
    // Calls done directly because accept is overridden to call OnOK and would start the whole save
    // over again.
    done(QDialog::Accepted);
}
