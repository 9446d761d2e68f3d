/*
 * Draws the start-up splash and its activity bar. The bar's endless animation feeds set_phase,
 * which asks for a repaint, and paintEvent turns the phase into a position; the animation runs
 * only while the bar is shown. The splash lays out its contents once, in the constructor, and its
 * paintEvent draws the panel behind them and releases the first-paint callback. Both depend on the
 * event loop being served.
 */
#include "desktop/shell/splash.hpp"

#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "desktop/runtime.hpp"

namespace qn::desktop {

ActivityBar::ActivityBar(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
  setFixedSize(220, 4);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(1400);
  animation_->setLoopCount(-1);
  animation_->setEasingCurve(QEasingCurve::InOutCubic);
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this,
                   [this](const QVariant& value) { set_phase(value.toDouble()); });
}

void ActivityBar::set_phase(double phase) {
  phase_ = phase;
  update();
}

void ActivityBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  animation_->start();
}

void ActivityBar::hideEvent(QHideEvent* event) {
  animation_->stop();
  QWidget::hideEvent(event);
}

void ActivityBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF track = rect();
  const double radius = track.height() / 2.0;
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  painter.fillPath(clip, QColor(kSplashTrack));
  painter.setClipPath(clip);
  const double segment = track.width() * 0.35;
  // The segment starts just outside the left edge and ends just outside the right one, so the jump
  // from phase 1 back to 0 is not seen. On the 220-pixel track it is 77 wide: left is -77 at phase
  // 0, 71.5 at 0.5 and 220 at 1.
  const double left = -segment + (track.width() + segment) * phase_;
  painter.setBrush(QColor(kSplashBlue));
  painter.drawRoundedRect(QRectF(left, 0, segment, track.height()), radius, radius);
}

StartupSplash::StartupSplash(const QString& message)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Window),
      logo_(new QLabel(this)),
      bar_(new ActivityBar(this)),
      message_(new QLabel(message, this)) {
  setWindowTitle("Quillarion");
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(520, 300);

  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(48, 72, 48, 48);
  layout->setSpacing(0);
  const QPixmap image(QString::fromStdString(desktop::logo().string()));
  if (!image.isNull() && screen) {
    // Scaled in device pixels, then tagged with the ratio: at a ratio of 2 the image is 680 pixels
    // wide but still takes 340 units of the layout.
    const qreal ratio = screen->devicePixelRatio();
    QPixmap scaled = image.scaledToWidth(static_cast<int>(340 * ratio), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    logo_->setPixmap(scaled);
  } else {
    logo_->setText("Quillarion");
    logo_->setStyleSheet(kLogoTextStyle);
  }
  layout->addWidget(logo_, 0, Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(bar_, 0, Qt::AlignHCenter);
  layout->addSpacing(18);
  message_->setStyleSheet(kMessageStyle);
  message_->setAlignment(Qt::AlignCenter);
  layout->addWidget(message_, 0, Qt::AlignCenter);

  if (screen) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void StartupSplash::set_message(const QString& text) { message_->setText(text); }

void StartupSplash::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(kSplashBorder), 1));
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  if (first_paint_) {
    // Emptied before it is scheduled, so later paints, such as the one grab() causes, do not
    // schedule it again. The zero timer runs it after this paint has returned, and not at all if
    // the splash is destroyed first.
    auto callback = std::move(first_paint_);
    first_paint_ = nullptr;
    QTimer::singleShot(0, this, std::move(callback));
  }
}

}  // namespace qn::desktop
