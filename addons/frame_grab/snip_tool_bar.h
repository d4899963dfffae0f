#pragma once
// The tool bar, the colour and size picker and their small widgets. Layout
// tables are in y-up points inside each bar (buttons fill the bar's height, so
// the y-down Qt positions are the same numbers). Presses report the control's
// tag to one handler; a press on a bar's gap is consumed by the tool bar and
// falls through to the capture window on the picker.
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

struct NSColorHelper {
  static QColor colorFromInt(int32_t v);
  static QColor colorWithHex(const QString& text, double alpha);
  // Reads a hexadecimal integer from the start of the text (0 when none).
  static QColor colorWithHexColorString(const QString& text);
};

class ImageButton : public QWidget {
 public:
  explicit ImageButton(QWidget* parent = nullptr) : QWidget(parent) {}
  void setImage(const QImage& image, const QString& name);
  const QString& imageName() const { return imageName_; }
  long tag = 0;
  std::function<void(ImageButton*)> action;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QImage image_;
  QString imageName_;
};

// The one constructor of buttons: the second image is not used.
ImageButton* snipCreateButton(const QString& imageName, const QString& alternate = {});

class ToolContainer : public QWidget {
 public:
  explicit ToolContainer(QWidget* parent = nullptr);
  std::function<void(long)> toolClick;
  ImageButton *rectButton, *ellipseButton, *arrowButton, *lineButton, *penButton, *textButton, *mosaicButton,
      *undoButton, *cancelButton, *exportButton, *okButton, *cutButton;
  void setButtonToolTips();
  void onToolClick(ImageButton* sender);
  static constexpr int kWidth = 506, kHeight = 42;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
};

class SimpleLabelView : public QWidget {
 public:
  explicit SimpleLabelView(QWidget* parent = nullptr);
  QString text;
  QColor textColor;
  bool bSelect = false;
  bool bButton = false;
  long tag = 0;
  std::function<void(SimpleLabelView*)> action;
  void setText(const QString& t) { text = t; update(); }
  void ResetSelectStauts();
  void SelectButton();
  void UnSelectButton();
  static QColor highlightColor() { return QColor(60, 186, 255); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
};

class ColorPicker : public QWidget {
 public:
  explicit ColorPicker(QWidget* parent = nullptr);
  std::function<void(long)> toolClick;
  ImageButton *SmallButton, *NormalButton, *BigButton;
  SimpleLabelView *SmallTextButton, *NormalTextButton, *BigTextButton;
  ImageButton *RedButton, *BlueButton, *GreenButton, *YellowButton, *GrayButton, *WhiteButton;
  long Selcolor = 9;
  long Selsize = 9;
  void ResetSelectStauts();
  void ShowTextTools(bool show);
  void onToolClick(QObject* sender);
  static constexpr int kWidth = 280, kHeight = 36;

 protected:
  void paintEvent(QPaintEvent*) override;
};
