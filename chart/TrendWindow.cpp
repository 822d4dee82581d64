#include "chart/TrendWindow.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLegendMarker>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/OsError.h"
#include "platform/ReplaceFile.h"
#include "trend/TrendTicks.h"

namespace {

constexpr int kRedrawMilliseconds = 1000;

QString Degrees(float value) {
  return QString::number(static_cast<double>(value), 'f', 2) + QString::fromUtf8(" °C");
}

QString FiguresOf(const TrendFigures& figures) {
  return figures.found ? "latest " + Degrees(figures.latest) + "   least " +
                             Degrees(figures.least) + "   greatest " + Degrees(figures.greatest)
                       : QString("no readings in this span");
}

QString Named(const std::string& name) {
  return name.empty() ? QString("unnamed") : QString::fromStdString(name);
}

// Whether two colours are too near to tell two lines apart.
bool Near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         96;
}

}  // namespace

TrendWindow::TrendWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      tenMinutesButton(new QPushButton("10 min", this)),
      oneHourButton(new QPushButton("1 hour", this)),
      oneDayButton(new QPushButton("1 day", this)),
      everythingButton(new QPushButton("All", this)),
      saveButton(new QPushButton("Save picture...", this)),
      chart_(new QChart()),
      view_(new QChartView(chart_, this)),
      timeAxis_(new QCategoryAxis()),
      temperatureAxis_(new QValueAxis()),
      figures_(new QLabel(this)),
      broken_(new QLabel(this)),
      missing_(new QLabel(this)) {
  setWindowTitle("Vintrel trend");
  setAttribute(Qt::WA_QuitOnClose, false);
  chart_->legend()->hide();
  chart_->addAxis(timeAxis_, Qt::AlignBottom);
  chart_->addAxis(temperatureAxis_, Qt::AlignLeft);
  temperatureAxis_->setTitleText(QString::fromUtf8("°C"));
  temperatureAxis_->setTickType(QValueAxis::TicksDynamic);
  timeAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  view_->setRenderHint(QPainter::Antialiasing, false);
  view_->setFrameShape(QFrame::NoFrame);

  auto* controls = new QHBoxLayout();
  for (QPushButton* button : {tenMinutesButton, oneHourButton, oneDayButton, everythingButton}) {
    button->setCheckable(true);
    controls->addWidget(button);
  }
  controls->addStretch();
  controls->addWidget(figures_);
  controls->addStretch();
  controls->addWidget(broken_);
  controls->addWidget(missing_);
  controls->addWidget(saveButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(controls);
  layout->addWidget(view_, 1);
  resize(800, 450);

  connect(tenMinutesButton, &QPushButton::clicked, this, [this] { SetSpan(kTenMinutes); });
  connect(oneHourButton, &QPushButton::clicked, this, [this] { SetSpan(kOneHour); });
  connect(oneDayButton, &QPushButton::clicked, this, [this] { SetSpan(kOneDay); });
  connect(everythingButton, &QPushButton::clicked, this, [this] { SetSpan(kAllSpan); });
  connect(saveButton, &QPushButton::clicked, this, [this] { SaveClicked(); });
  redrawTimer_.setInterval(kRedrawMilliseconds);
  connect(&redrawTimer_, &QTimer::timeout, this, [this] {
    if (dirty_) {
      Redraw();
    }
  });
  redrawTimer_.start();
  layoutRedraw_.setSingleShot(true);
  layoutRedraw_.setInterval(0);
  connect(&layoutRedraw_, &QTimer::timeout, this, [this] { Redraw(); });
  connect(chart_, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
    if (std::max(1, static_cast<int>(area.width())) != drawnColumns_) {
      layoutRedraw_.start();
    }
  });
  FollowPalette();
  SetSpan(span_);
}

void TrendWindow::AddSample(std::int64_t unixMilliseconds, double temperature) {
  if (probes_.empty()) {
    probes_.push_back(Probe{});
  }
  AddSample(0, unixMilliseconds, temperature);
}

std::size_t TrendWindow::ProbeIndex(const std::string& name) {
  if (probes_.size() == 1 && probes_[0].placeholder) {
    probes_[0].name = name;
    probes_[0].placeholder = false;
    return 0;
  }
  for (std::size_t i = 0; i < probes_.size(); ++i) {
    if (probes_[i].name == name) {
      return i;
    }
  }
  probes_.push_back(Probe{name, {}, {}, {}, false});
  dirty_ = true;
  return probes_.size() - 1;
}

void TrendWindow::AddSample(std::size_t probe, std::int64_t unixMilliseconds, double temperature) {
  if (!std::isfinite(temperature)) {
    return;
  }
  probes_[probe].placeholder = false;
  probes_[probe].store.Add({unixMilliseconds, static_cast<float>(temperature)});
  dirty_ = true;
}

const TrendStore& TrendWindow::Store(std::size_t probe) const {
  static const TrendStore kNone;
  return probe < probes_.size() ? probes_[probe].store : kNone;
}

QColor TrendWindow::ProbeColour(std::size_t probe) const {
  if (probe == 0 || themeColours_.empty()) {
    return palette().color(QPalette::Highlight);
  }
  return themeColours_[(probe - 1) % themeColours_.size()];
}

void TrendWindow::SetBrokenLines(std::uint64_t count) {
  broken_->setText(count == 0 ? QString()
                              : QString::number(count) + (count == 1 ? " broken line skipped"
                                                                     : " broken lines skipped"));
}

void TrendWindow::SetSpan(std::int64_t span) {
  span_ = span;
  tenMinutesButton->setChecked(span == kTenMinutes);
  oneHourButton->setChecked(span == kOneHour);
  oneDayButton->setChecked(span == kOneDay);
  everythingButton->setChecked(span == kAllSpan);
  Redraw();
}

QLineSeries* TrendWindow::LineAt(std::size_t probe, std::size_t index) {
  std::vector<QLineSeries*>& lines = probes_[probe].lines;
  while (lines.size() <= index) {
    auto* line = new QLineSeries();
    chart_->addSeries(line);
    line->attachAxis(timeAxis_);
    line->attachAxis(temperatureAxis_);
    line->setPen(QPen(ProbeColour(probe), 1.5));
    lines.push_back(line);
    lines_.push_back(line);
  }
  return lines[index];
}

// The legend, with more than one probe: one entry a probe, its first line's, named after it.
void TrendWindow::NameLines() {
  const bool several = probes_.size() > 1;
  chart_->legend()->setVisible(several);
  if (!several) {
    return;
  }
  for (const Probe& probe : probes_) {
    for (std::size_t i = 0; i < probe.lines.size(); ++i) {
      probe.lines[i]->setName(i == 0 ? Named(probe.name) : QString());
      for (QLegendMarker* marker : chart_->legend()->markers(probe.lines[i])) {
        marker->setVisible(i == 0);
      }
    }
  }
}

void TrendWindow::Redraw() {
  dirty_ = false;
  ++redraws_;
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  if (probes_.empty()) {
    probes_.push_back(Probe{"", {}, {}, {}, true});
  }
  std::vector<const TrendStore*> stores;
  for (const Probe& probe : probes_) {
    stores.push_back(&probe.store);
  }
  auto [from, to] = SpanBounds(stores, span_, now);
  if (to <= from) {
    from = to - 60'000;
  }
  const int columns = std::max(1, static_cast<int>(chart_->plotArea().width()));
  drawnColumns_ = columns;
  bool found = false;
  double least = 20.0;
  double greatest = 22.0;
  QStringList texts;
  for (std::size_t p = 0; p < probes_.size(); ++p) {
    Probe& probe = probes_[p];
    const std::vector<TrendColumn> reduced =
        ReduceToColumns(probe.store, from, to, columns, GapFor(probe.store));
    std::vector<QList<QPointF>> stretches(1);
    for (const TrendColumn& column : reduced) {
      if (column.gapBefore && !stretches.back().isEmpty()) {
        stretches.emplace_back();
      }
      const auto x = static_cast<qreal>(column.unixMilliseconds);
      stretches.back().append(QPointF(x, static_cast<qreal>(column.least)));
      if (column.greatest != column.least) {
        stretches.back().append(QPointF(x, static_cast<qreal>(column.greatest)));
      }
    }
    for (std::size_t i = 0; i < std::max(stretches.size(), probe.lines.size()); ++i) {
      LineAt(p, i)->replace(i < stretches.size() ? stretches[i] : QList<QPointF>());
    }
    probe.figures = FiguresWithin(probe.store, from, to, reduced);
    if (probe.figures.found) {
      least = found ? std::min(least, double{probe.figures.least}) : probe.figures.least;
      greatest =
          found ? std::max(greatest, double{probe.figures.greatest}) : probe.figures.greatest;
      found = true;
    }
    texts.append(probes_.size() == 1 ? FiguresOf(probe.figures)
                                     : Named(probe.name) + ": " + FiguresOf(probe.figures));
  }
  figures_->setText(texts.join("\n"));
  NameLines();
  const double margin = std::max(0.05, (greatest - least) * 0.1);
  SetTicks(from, to, least - margin, greatest + margin);
}

// About one tick every 30 pixels up the value axis and every 110 across the time axis (a label
// "dd MMM HH:mm" is about 80 wide); before the chart is laid out, its usual size is assumed.
void TrendWindow::SetTicks(std::int64_t from, std::int64_t to, double least, double greatest) {
  const QRectF area = chart_->plotArea();
  const int rows = area.height() >= 60 ? static_cast<int>(area.height() / 30) : 10;
  const int across = area.width() >= 110 ? static_cast<int>(area.width() / 110) : 6;
  const ValueTicks values = RoundValueTicks(least, greatest, rows);
  temperatureAxis_->setRange(least, greatest);
  temperatureAxis_->setTickAnchor(values.first);
  temperatureAxis_->setTickInterval(values.step);
  temperatureAxis_->setLabelFormat(QString("%.%1f").arg(values.decimals));

  const std::int64_t offset =
      std::int64_t{QDateTime::fromMSecsSinceEpoch(to).offsetFromUtc()} * 1000;
  const TimeTicks times = RoundTimeTicks(from, to, across, offset);
  timeAxis_->setRange(static_cast<qreal>(from), static_cast<qreal>(to));
  if (times.at == timeTicks_) {
    return;
  }
  timeTicks_ = times.at;
  for (const QString& label : timeAxis_->categoriesLabels()) {
    timeAxis_->remove(label);
  }
  const char* format = "HH:mm";
  switch (times.label) {
    case TimeLabel::kSeconds:
      format = "HH:mm:ss";
      break;
    case TimeLabel::kMinutes:
      break;
    case TimeLabel::kDayAndMinutes:
      format = "dd MMM HH:mm";
      break;
    case TimeLabel::kDay:
      format = "dd MMM";
      break;
  }
  timeAxis_->setStartValue(static_cast<qreal>(from));
  for (const std::int64_t at : times.at) {
    timeAxis_->append(QDateTime::fromMSecsSinceEpoch(at).toString(format), static_cast<qreal>(at));
  }
}

// The chart lays itself out and lays its series out in posted events, so they are let run before
// and after the drawing's data change; then the scene is drawn alone, without the view.
QImage TrendWindow::Render(QSize size) {
  chart_->resize(QSizeF(size));
  QCoreApplication::processEvents();
  Redraw();
  QCoreApplication::processEvents();
  QImage image(size, QImage::Format_ARGB32);
  image.fill(palette().color(QPalette::Window));
  QPainter painter(&image);
  const QRectF area(QPointF(0, 0), QSizeF(size));
  chart_->scene()->render(&painter, area, area);
  return image;
}

bool TrendWindow::SavePicture(const QString& path, QString& error) {
  Redraw();
  const QImage image = view_->grab().toImage();
  if (const int failed = WritePicture(image, path.toStdString()); failed != 0) {
    error =
        "Cannot save the picture to " + path + ": " + QString::fromStdString(OsErrorText(failed));
    return false;
  }
  return true;
}

int WritePicture(const QImage& image, const std::string& path) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) {
    return EIO;
  }
  return ReplaceFile(path, bytes.toStdString());
}

void TrendWindow::SaveClicked() {
  const QString path =
      QFileDialog::getSaveFileName(this, "Save picture", "vintrel-trend.png", "PNG (*.png)");
  if (path.isEmpty()) {
    return;
  }
  QString error;
  if (!SavePicture(path, error)) {
    figures_->setText(error);
  }
}

void TrendWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    FollowPalette();
  }
  QWidget::changeEvent(event);
}

// The chart takes the desktop's colours: its background and text from the palette's window and
// text, the first probe's lines in the highlight colour and each further probe's in the theme's
// next series colour that is not near the highlight.
void TrendWindow::FollowPalette() {
  const QPalette colours = palette();
  chart_->setTheme(colours.color(QPalette::Window).lightness() < 128 ? QChart::ChartThemeDark
                                                                     : QChart::ChartThemeLight);
  chart_->setBackgroundBrush(colours.brush(QPalette::Window));
  chart_->setPlotAreaBackgroundVisible(false);
  for (QAbstractAxis* axis :
       {static_cast<QAbstractAxis*>(timeAxis_), static_cast<QAbstractAxis*>(temperatureAxis_)}) {
    axis->setLabelsColor(colours.color(QPalette::WindowText));
    axis->setTitleBrush(colours.brush(QPalette::WindowText));
  }
  chart_->legend()->setLabelColor(colours.color(QPalette::WindowText));
  QChart themed;
  themed.setTheme(chart_->theme());
  themeColours_.clear();
  for (int i = 0; i < 8; ++i) {
    auto* line = new QLineSeries();
    themed.addSeries(line);
    if (!Near(line->color(), colours.color(QPalette::Highlight))) {
      themeColours_.push_back(line->color());
    }
  }
  for (std::size_t p = 0; p < probes_.size(); ++p) {
    for (QLineSeries* line : probes_[p].lines) {
      line->setPen(QPen(ProbeColour(p), 1.5));
    }
  }
}
