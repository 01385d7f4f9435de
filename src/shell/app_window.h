#pragma once
// The application's main window, as the framework knew it: the view sets
// its title there and the wait dialog disables it.

class QWidget;

QWidget* GetAppMainWindow();
void SetAppMainWindow(QWidget* window);
