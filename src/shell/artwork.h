#pragma once
// The program's pictures, drawn by its own code: the window and tray icons,
// the toolbar images and the About box artwork.

#include <QIcon>
#include <QPixmap>

QIcon MakeFrameIcon();
QIcon MakeTrayIcon();
QIcon MakeSetupIcon();
QIcon MakeAboutIcon();
// The About box's two pictures: the banner on top and the band below it.
QPixmap MakeAboutBanner(int width, int height);
QPixmap MakeAboutBand(int width, int height);
