// The floor of a console start: a program built against Qt Widgets alone that shows one empty QMainWindow and
// says so once the event loop has turned. The start benchmark times it beside the console.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.show();
    QTimer::singleShot(0, [] {
        std::fputs("shown\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
    });
    return app.exec();
}
