// The start-up splash: a small frameless window with the logo, an activity bar whose length of work is not
// known, and a one-line message naming the current step.
#pragma once

#include <functional>

#include <QLabel>
#include <QWidget>

class QVariantAnimation;

namespace qn::desktop {

inline constexpr const char* kSplashBlue = "#49c2fe";
inline constexpr const char* kSplashTrack = "#e2e8f0";
inline constexpr const char* kSplashBorder = "#d8dee8";
inline constexpr const char* kMessageStyle = "color: #64748b; font-size: 13px;";
inline constexpr const char* kLogoTextStyle = "color: #45495f; font-size: 36px; font-weight: 600;";

// 220 × 4 pixels; a segment 35 % of the width crosses the track once every 1400 ms.
class ActivityBar : public QWidget {
 public:
  explicit ActivityBar(QWidget* parent = nullptr);
  double phase() const { return phase_; }
  void set_phase(double phase);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  double phase_ = 0;
  QVariantAnimation* animation_;
};

class StartupSplash : public QWidget {
 public:
  explicit StartupSplash(const QString& message);
  void set_message(const QString& text);
  QLabel* logo() const { return logo_; }
  // Called once, after the first paint (the start-up report notes when the splash was first seen).
  void on_first_paint(std::function<void()> callback) { first_paint_ = std::move(callback); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* logo_;
  ActivityBar* bar_;
  QLabel* message_;
  std::function<void()> first_paint_;
};

}  // namespace qn::desktop
