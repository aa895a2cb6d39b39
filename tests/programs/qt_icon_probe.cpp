// SPDX-License-Identifier: MIT
// Looks an icon up as a Qt program does, by QIcon::fromTheme in the given
// theme folder, and writes what Qt draws of it at each size to
// OUT/qt-SIZE.png. Status 1 when Qt finds no such icon.
//   qt_icon_probe THEME_PATH NAME OUT SIZE...
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s THEME_PATH NAME OUT SIZE...\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    // The item's theme folder holds a hicolor theme, which is also where
    // Qt's loader falls back to.
    QIcon::setThemeSearchPaths({QString::fromLocal8Bit(argv[1])});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    QIcon icon = QIcon::fromTheme(QString::fromLocal8Bit(argv[2]));
    if (icon.isNull()) {
        std::fprintf(stderr, "qt_icon_probe: no icon %s in %s\n", argv[2], argv[1]);
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        QString file = QString::fromLocal8Bit(argv[3]) + QStringLiteral("/qt-%1.png").arg(size);
        if (!icon.pixmap(size, size).toImage().save(file)) {
            std::fprintf(stderr, "qt_icon_probe: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
