// The reference for the start-up figure: the least a Qt Widgets program does to show a window,
// built with the same compiler, flags and Qt as the thermometer.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Empty Window"));
  window.resize(405, 308);
  window.show();
  return QApplication::exec();
}
