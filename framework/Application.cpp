#include "framework/Application.h"

#include <QFont>
#include <QFontDatabase>
#include <cctype>

#include "rtl/RegionalSettings.h"

TApplication Application;

std::string TitleFromProgramPath(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) {
    name.erase(dot);
  }
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

void MapClassicFonts() {
  const QString classic = QStringLiteral("MS Sans Serif");
  if (QFontDatabase::hasFamily(classic)) {
    return;
  }
  QFont::insertSubstitutions(classic,
                             {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                              QStringLiteral("FreeSans"), QStringLiteral("Sans Serif")});
}

void TApplication::Initialize(int& argc, char** argv) {
  title_ = TitleFromProgramPath(argc > 0 && argv[0] ? argv[0] : "");
  // Qt's own Unix event dispatcher instead of GLib's: an idle ProcessMessages costs about 1.6 µs
  // instead of 2.0 µs, and the measurement's wait pumps once per pass. A user's setting wins.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
    qputenv("QT_NO_GLIB", "1");
  }
  app_ = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(title_));
  MapClassicFonts();
  ReadRegionalSettings();
}

int TApplication::Run() {
  if (mainForm_) {
    mainForm_->show();
  }
  return QApplication::exec();
}

void TApplication::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::Shutdown() {
  mainForm_.reset();
  app_.reset();
}
