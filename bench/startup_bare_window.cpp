// The start-up benchmark's baseline: the least a Qt Widgets program does to
// put a window on the screen, one QWidget of the login window's size.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(420, 320);
    window.show();
    return QApplication::exec();
}
