#pragma once
// The About box, the wait dialog shown while the interfaces start or stop,
// and the setup dialog where the operator sees and changes parameters 1 to 7.

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

inline constexpr char VERSION_TEXT[] = "VT 5.10";

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    // Partner name and version, from a fresh copy of the settings.
    void OnInitDialog();

    QLabel* m_partner = nullptr;  // the partner name
    QLabel* m_version = nullptr;  // the version text
};

// Modeless, without a caption; Enter and Esc do not close it. Its owner is
// disabled exactly while it exists, and only when Show was the one that
// disabled it.
class CPleaseWaitDlg : public QDialog {
public:
    CPleaseWaitDlg();
    ~CPleaseWaitDlg() override;

    // parent may be null: the owner is then the application's main window.
    bool Show(QWidget* parent);
    void SetMessage(const std::string& text);
    bool DestroyWindow();
    std::string GetMessage() const;
    bool OwnerDisabled() const { return m_bOwnerDisabled; }
    // Drawn at least once since Show.
    bool HasBeenPainted() const { return m_bPainted; }

    void accept() override {}
    void reject() override {}

    // Called with each text SetMessage shows, on the window thread; tests
    // follow a start or stop step by step with it.
    static void SetMessageObserver(std::function<void(const std::string&)> observer);

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void EnableOwner();
    // Runs the window's events (not the operator's input) until the window
    // is mapped, and this dialog drawn, or a second has passed.
    bool WaitUntilExposed(QWidget& window);

    QWidget* m_pOwner = nullptr;
    bool m_bOwnerDisabled = false;
    bool m_bCreated = false;
    bool m_bPainted = false;
    QLabel* m_message = nullptr;
};

class CSetupDlg : public QDialog {
public:
    explicit CSetupDlg(QWidget* parent = nullptr);

    // Fills the values from a fresh copy of the settings; always true.
    bool LoadSettings();
    // Between the values and the controls; towards the values when save is true.
    void DoDataExchange(bool save);
    // OnInitDialog: LoadSettings, then the values into the controls.
    void OnInitDialog();
    // Checks every value by its parameter's rule and stores them in one
    // write; a refused value is named in a message box, nothing is written
    // and the dialog stays open.
    void OnOK();

    void accept() override { OnOK(); }

    // The values, as the controls exchange them.
    bool m_bUsePassword = false;
    std::string m_strPassword;
    std::string m_strStoreID;
    std::string m_strStoreKey;
    std::string m_strURL;
    bool m_bGoToTray = false;
    bool m_bNoConnect = false;

    QLineEdit* m_editURL = nullptr;
    QLineEdit* m_editStoreKey = nullptr;
    QLineEdit* m_editStoreID = nullptr;
    QLineEdit* m_editPassword = nullptr;
    QCheckBox* m_btnUsePassword = nullptr;
    QCheckBox* m_checkGoToTray = nullptr;
    QCheckBox* m_checkNoConnect = nullptr;
    QPushButton* m_btnOK = nullptr;
    QPushButton* m_btnCancel = nullptr;
};
