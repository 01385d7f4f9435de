#include "shell/app_window.h"

#include <QPointer>
#include <QWidget>

namespace {
// Window thread only; a QPointer forgets a window that was deleted.
QPointer<QWidget>& MainWindow() {
    static QPointer<QWidget> window;
    return window;
}
}  // namespace

QWidget* GetAppMainWindow() { return MainWindow().data(); }

void SetAppMainWindow(QWidget* window) { MainWindow() = window; }
