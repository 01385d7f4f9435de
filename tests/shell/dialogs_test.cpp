// The About box, the wait dialog and the setup dialog, on real widgets.
#include <QAbstractButton>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWindow>
#include <QTest>

#include "foundation/config_store.h"
#include "shell/app_window.h"
#include "shell/dialogs.h"
#include "shell_fixture.h"

#include <functional>

namespace {

// Initialised for the call to Get(), which thus runs before the dialogs' tests; the name itself is
// not read.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Every text a person could read off the dialog.
std::vector<std::string> VisibleTexts(const QWidget& dialog) {
    // The title comes first, then the texts, tool tip and accessible name of each child widget, so
    // a secret that leaks through a hint is found as well as one in a field.
    std::vector<std::string> texts{dialog.windowTitle().toStdString()};
    for (const QWidget* child : dialog.findChildren<QWidget*>()) {
        if (const auto* label = qobject_cast<const QLabel*>(child)) texts.push_back(label->text().toStdString());
        // displayText() is what the field draws: in password mode the mask characters, where
        // text() would return the secret itself.
        if (const auto* edit = qobject_cast<const QLineEdit*>(child)) texts.push_back(edit->displayText().toStdString());
        if (const auto* button = qobject_cast<const QAbstractButton*>(child))
            texts.push_back(button->text().toStdString());
        texts.push_back(child->toolTip().toStdString());
        texts.push_back(child->accessibleName().toStdString());
    }
    return texts;
}

class SetupDialogTest : public ShellTest {};

TEST_F(SetupDialogTest, ShowsParametersOneToSevenAndMasksBothSecrets) {
    // The key and the password occur nowhere else among these values, so finding either in the
    // dialog's texts can only mean a leak.
    StoreParameters("2;8;proc.example.com;Store77;SecretKey42;Y;pw9;Y;N;Partner;");
    CSetupDlg dialog;
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Setup Quorlan Parameters");
    EXPECT_EQ(dialog.m_editURL->text().toStdString(), "proc.example.com");
    EXPECT_EQ(dialog.m_editStoreID->text().toStdString(), "Store77");
    EXPECT_TRUE(dialog.m_btnUsePassword->isChecked());
    EXPECT_TRUE(dialog.m_checkNoConnect->isChecked());
    EXPECT_FALSE(dialog.m_checkGoToTray->isChecked());
    EXPECT_EQ(dialog.m_editStoreKey->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.m_editPassword->echoMode(), QLineEdit::Password);
    // "SecretKey42" has 11 characters and one mask character is drawn for each, which shows that
    // the key was loaded although it cannot be read.
    EXPECT_EQ(dialog.m_editStoreKey->displayText().size(), 11);
    dialog.show();
    for (const std::string& text : VisibleTexts(dialog)) {
        EXPECT_EQ(text.find("SecretKey42"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw9"), std::string::npos) << text;
    }
}

// One row holds the three stored flags and what the dialog must show for them. The password field
// is filled only when its switch is on.
struct FlagCase {
    const char* usePassword;
    const char* noConnect;
    const char* tray;
    bool passwordShown;
    bool noConnectChecked;
    bool trayChecked;
};

TEST_F(SetupDialogTest, FlagsAreCheckedOnlyForYAndThePasswordOnlyWithItsSwitch) {
    const FlagCase cases[] = {
        {"Y", "Y", "Y", true, true, true},
        {"N", "N", "N", false, false, false},
        // A lower-case y breaks the rule at load and leaves the default "N".
        {"y", "y", "y", false, false, false},
    };
    for (const FlagCase& c : cases) {
        // The first row gives "2;8;h;S1;K1;Y;pw9;Y;Y;P;". The password is stored in each row, so
        // an empty field can only come from the switch.
        StoreParameters(std::string("2;8;h;S1;K1;") + c.usePassword + ";pw9;" + c.noConnect + ";" + c.tray + ";P;");
        CSetupDlg dialog;
        SCOPED_TRACE(c.usePassword);
        EXPECT_EQ(dialog.m_btnUsePassword->isChecked(), c.passwordShown);
        EXPECT_EQ(dialog.m_editPassword->text().isEmpty(), !c.passwordShown);
        EXPECT_EQ(dialog.m_checkNoConnect->isChecked(), c.noConnectChecked);
        EXPECT_EQ(dialog.m_checkGoToTray->isChecked(), c.trayChecked);
    }
}

// The test changes three texts and one flag. Everything else, such as the partner name, has to
// survive, because the whole parameter list is compared after the write.
TEST_F(SetupDialogTest, OkStoresEveryValueInOneWriteAndReloadsTheSettings) {
    StoreParameters("2;8;h;S1;K1;N;keep-me;N;N;Partner;");
    CSetupDlg dialog;
    dialog.m_editURL->setText("new.example.com");
    dialog.m_editStoreID->setText("Store2");
    dialog.m_editStoreKey->setText("Key2");
    dialog.m_checkGoToTray->setChecked(true);
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(m_boxes.empty());
    // The password box was off and empty: the stored password stays.
    EXPECT_EQ(StoredParameters(), "2;8;new.example.com;Store2;Key2;N;keep-me;N;Y;Partner;");
    // StoredParameters() shows what was written, GetParamValue() what the program now works with;
    // OK has to change both.
    EXPECT_EQ(GetParamValue(PARAM_DESTINATION_HOST), "new.example.com");
}

// field picks the line edit, with anything but "url", "id" and "key" meaning the password; value
// is typed into it, and named is the parameter the message must mention.
struct RefusedCase {
    const char* field;
    const char* value;
    const char* named;
};

// Each row spoils one field and leaves the others valid, so the message can only come from that
// field. The rows try the semicolon that separates stored parameters, an empty host, a space, a
// dash, a password of 13 characters and a letter outside ASCII.
TEST_F(SetupDialogTest, ARefusedValueIsNamedWithItsRuleAndNothingIsWritten) {
    const std::string stored = "2;8;h;S1;K1;Y;pw;N;N;Partner;";
    const RefusedCase cases[] = {
        {"url", "host;evil", "DESTINATION HOST"},
        {"url", "", "DESTINATION HOST"},
        {"id", "Store 1", "STORE ID"},
        {"key", "key-with-dash", "STORE KEY"},
        {"password", "1234567890123", "QORL CLIENT/SERVER PASSWORD"},
        {"id", "St\xC3\xB6re", "STORE ID"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        // Stored anew for each row, so a write that slipped through in one row cannot disturb the
        // next.
        StoreParameters(stored);
        m_boxes.clear();
        CSetupDlg dialog;
        QLineEdit* edit = std::string(c.field) == "url" ? dialog.m_editURL
                          : std::string(c.field) == "id" ? dialog.m_editStoreID
                          : std::string(c.field) == "key" ? dialog.m_editStoreKey
                                                          : dialog.m_editPassword;
        // The bytes C3 B6 in the last row are UTF-8 for one letter; fromUtf8() makes the text a
        // keyboard would have entered.
        edit->setText(QString::fromUtf8(c.value));
        dialog.OnOK();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_NE(m_boxes[0].find(c.named), std::string::npos) << m_boxes[0];
        EXPECT_NE(m_boxes[0].find("Nothing was changed"), std::string::npos) << m_boxes[0];
        EXPECT_EQ(StoredParameters(), stored);
    }
}

TEST_F(SetupDialogTest, EscapeCancelsAndChangesNothing) {
    const std::string stored = "2;8;h;S1;K1;Y;pw;N;N;Partner;";
    StoreParameters(stored);
    CSetupDlg dialog;
    dialog.show();
    // Without an edit, a dialog that wrote on cancel would store the same text again and go
    // unnoticed.
    dialog.m_editStoreID->setText("Changed");
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(StoredParameters(), stored);
}

TEST_F(SetupDialogTest, CancelSitsBesideOkAndEndsLikeEscapeAndTheTitleBarClose) {
    const std::string stored = "2;8;h;S1;K1;Y;pw;N;N;Partner;";
    StoreParameters(stored);
    CSetupDlg dialog;
    ASSERT_NE(dialog.m_btnCancel, nullptr);
    EXPECT_EQ(dialog.m_btnCancel->text().toStdString(), "Cancel");
    EXPECT_EQ(dialog.m_btnOK->text().toStdString(), "OK");
    EXPECT_TRUE(dialog.m_btnOK->isDefault());
    const std::function<void()> ways[] = {
        [&] { QTest::mouseClick(dialog.m_btnCancel, Qt::LeftButton); },
        [&] { dialog.close(); },  // the title bar's close
    };
    for (const auto& cancel : ways) {
        // Rejected is 0, which is also the result of a dialog nobody has ended yet. The -1 makes
        // sure that the value checked below was set by this round's cancel.
        dialog.setResult(-1);
        dialog.show();
        dialog.m_editStoreID->setText("Changed");
        cancel();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(m_boxes.empty());
        EXPECT_EQ(StoredParameters(), stored);
    }
}

class WaitDialogTest : public ShellTest {};

TEST_F(WaitDialogTest, IsDrawnAndCentredOnItsOwnerBeforeShowReturns) {
    QMainWindow owner;
    owner.setGeometry(300, 200, 640, 420);
    owner.show();  // not yet placed or drawn: the first start shows it just before
    // Show() is given nullptr, so the owner has to come from this registration. It is cleared at
    // the end because owner is a local and the pointer must not outlive it.
    SetAppMainWindow(&owner);
    // Another window is the active one: the dialog belongs over its owner all
    // the same.
    QWidget other;
    other.setGeometry(0, 0, 120, 80);
    other.show();
    other.activateWindow();
    CPleaseWaitDlg wait;
    // No events are handled between this call and the checks, so the dialog must be painted and
    // exposed by the time Show() returns.
    ASSERT_TRUE(wait.Show(nullptr));
    EXPECT_TRUE(wait.HasBeenPainted());
    ASSERT_NE(wait.windowHandle(), nullptr);
    EXPECT_TRUE(wait.windowHandle()->isExposed());
    EXPECT_EQ(wait.windowHandle()->transientParent(), owner.windowHandle());
    const QPoint offset = wait.frameGeometry().center() - owner.frameGeometry().center();
    // Sums the distance on both axes: 1,1 or 2,0 passes and 2,1 does not. Halving odd sizes can
    // shift a centre by a pixel.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
    wait.DestroyWindow();
    SetAppMainWindow(nullptr);
}

TEST_F(WaitDialogTest, DisablesItsOwnerExactlyWhileItExistsAndIgnoresEnterAndEscape) {
    QMainWindow owner;
    owner.show();
    SetAppMainWindow(&owner);
    {
        CPleaseWaitDlg wait;
        ASSERT_TRUE(wait.Show(nullptr));
        EXPECT_FALSE(owner.isEnabled());
        EXPECT_TRUE(wait.isVisible());
        EXPECT_TRUE(wait.windowFlags() & Qt::FramelessWindowHint);
        wait.SetMessage("Starting WinINET ...");
        EXPECT_EQ(wait.GetMessage(), "Starting WinINET ...");
        QTest::keyClick(&wait, Qt::Key_Escape);
        QTest::keyClick(&wait, Qt::Key_Return);
        // Even close() is refused, so the wait dialog cannot be dismissed while the work it stands
        // for goes on.
        wait.close();
        EXPECT_TRUE(wait.isVisible());
        EXPECT_FALSE(owner.isEnabled());
    }
    // The destructor destroyed the window and gave the owner back.
    EXPECT_TRUE(owner.isEnabled());
    SetAppMainWindow(nullptr);
}

TEST_F(WaitDialogTest, AnOwnerDisabledBeforeStaysDisabled) {
    QMainWindow owner;
    owner.setEnabled(false);
    SetAppMainWindow(&owner);
    CPleaseWaitDlg wait;
    wait.Show(nullptr);
    // OwnerDisabled() tells whether this dialog did the disabling. The owner was disabled already,
    // so the dialog has nothing to give back and DestroyWindow() must leave it as it was.
    EXPECT_FALSE(wait.OwnerDisabled());
    wait.DestroyWindow();
    EXPECT_FALSE(owner.isEnabled());
    // A second wait dialog inside the first (a stop during a start) leaves
    // the owner to the first.
    owner.setEnabled(true);
    CPleaseWaitDlg outer;
    outer.Show(nullptr);
    {
        CPleaseWaitDlg inner;
        // The inner dialog finds the owner disabled by the outer one, so its destructor must not
        // enable it while the outer dialog still shows.
        inner.Show(nullptr);
    }
    EXPECT_FALSE(owner.isEnabled());
    outer.DestroyWindow();
    EXPECT_TRUE(owner.isEnabled());
    SetAppMainWindow(nullptr);
}

class AboutBoxTest : public ShellTest {};

TEST_F(AboutBoxTest, ShowsThePartnerNameAndVersionInBlueOnWhite) {
    StoreParameters("2;8;h;S1;K1;Y;pw;N;N;Corner Market;");
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle().toStdString(), "About");
    EXPECT_EQ(about.m_version->text().toStdString(), "VT 5.10");
    EXPECT_EQ(about.m_partner->text().toStdString(), "Corner Market");
    // The colours are read from the palettes, not from drawn pixels; white belongs to the dialog
    // and blue to the partner label.
    EXPECT_EQ(about.palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(about.m_partner->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

}  // namespace
