// Renders the README's pictures with the program's own widgets on the
// offscreen platform: the main window with traffic and a running title, and
// the setup dialog. Usage: harvane_screenshots OUTPUT_DIR
#include <stdlib.h>

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/config_store.h"
#include "foundation/files.h"
#include "shell/dialogs.h"
#include "shell/main_frame.h"
#include "shell/qt_shell_hooks.h"
#include "shell/tvk_view.h"

namespace {

// A caption strip above the grab: the offscreen platform draws no window
// decorations, and the title is part of what the operator reads.
QPixmap WithCaption(const QPixmap& content, const QString& title) {
    const int captionHeight = 26;
    QPixmap picture(content.width(), content.height() + captionHeight);
    picture.fill(QColor(48, 64, 96));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(8, 0, content.width() - 16, captionHeight), Qt::AlignVCenter | Qt::AlignLeft, title);
    painter.drawPixmap(0, captionHeight, content);
    return picture;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string output = argv[1];
    const std::string configDir = (std::filesystem::temp_directory_path() / "harvane-screenshots").string();
    std::filesystem::create_directories(configDir);
    ::setenv(CONFIG_DIR_VARIABLE, configDir.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    WriteFileAtomically(configDir + "/Parameters",
                        "2;8;efsnet.concordefsnet.com;STORE0042;K3yK3yK3y;Y;till-pass;N;Y;Corner Market;", 0600);

    QApplication application(argc, argv);
    CQtShellHooks hooks(CQtShellHooks::Mode::Windowless);
    g_configStore.LoadConfiguration();

    CMainFrame frame(&hooks);
    frame.resize(720, 420);
    frame.show();
    CTVKView* view = frame.View();
    view->setHeaderLabels({"Internet Traffic"});
    for (int i = 0; i < 4; ++i) {
        view->AddTrafficLine(TRAFFIC_REQUEST_SENT);
        view->AddTrafficLine(TRAFFIC_RESPONSE_RECEIVED);
    }
    frame.setWindowTitle(QString::fromStdString(FormatStatusTitle("Corner Market", 2, 7, "14:05:31")));
    QApplication::processEvents();
    bool ok = WithCaption(frame.grab(), frame.windowTitle()).save(QString::fromStdString(output + "/main-window.png"));

    CSetupDlg setup(&frame);
    setup.show();
    QApplication::processEvents();
    ok = WithCaption(setup.grab(), setup.windowTitle()).save(QString::fromStdString(output + "/setup-dialog.png")) && ok;
    std::filesystem::remove_all(configDir);
    return ok ? 0 : 1;
}
