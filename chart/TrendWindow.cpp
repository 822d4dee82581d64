#include "chart/TrendWindow.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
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
      broken_(new QLabel(this)) {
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
  if (!std::isfinite(temperature)) {
    return;
  }
  store_.Add({unixMilliseconds, static_cast<float>(temperature)});
  dirty_ = true;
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

QLineSeries* TrendWindow::LineAt(std::size_t index) {
  while (lines_.size() <= index) {
    auto* line = new QLineSeries();
    chart_->addSeries(line);
    line->attachAxis(timeAxis_);
    line->attachAxis(temperatureAxis_);
    line->setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    lines_.push_back(line);
  }
  return lines_[index];
}

void TrendWindow::Redraw() {
  dirty_ = false;
  ++redraws_;
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  auto [from, to] = SpanBounds(store_, span_, now);
  if (to <= from) {
    from = to - 60'000;
  }
  const int columns = std::max(1, static_cast<int>(chart_->plotArea().width()));
  drawnColumns_ = columns;
  const std::vector<TrendColumn> reduced =
      ReduceToColumns(store_, from, to, columns, GapFor(store_));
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
  for (std::size_t i = 0; i < std::max(stretches.size(), lines_.size()); ++i) {
    LineAt(i)->replace(i < stretches.size() ? stretches[i] : QList<QPointF>());
  }

  const TrendFigures figures = FiguresWithin(store_, from, to, reduced);
  double least = 20.0;
  double greatest = 22.0;
  if (figures.found) {
    least = figures.least;
    greatest = figures.greatest;
    figures_->setText("latest " + Degrees(figures.latest) + "   least " + Degrees(figures.least) +
                      "   greatest " + Degrees(figures.greatest));
  } else {
    figures_->setText("no readings in this span");
  }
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
// text, the lines in the highlight colour.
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
  for (QLineSeries* line : lines_) {
    line->setPen(QPen(colours.color(QPalette::Highlight), 1.5));
  }
}
