/*
 * Builds the annotation toolbar and its size-and-colour picker from static row tables, one row per
 * button, giving its member, geometry, tag and images. The same tables drive the tool tips and
 * decide which button shows its chosen image. A press on an ImageButton calls its action, which
 * reaches the container's onToolClick. That method updates the button images and passes the row's
 * tag out through toolClick. SimpleLabelView is a text-only button for the picker's three text
 * sizes, and NSColorHelper turns packed integers and hex strings into colours.
 */
#include "frame_grab/snip_tool_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <array>
#include <cctype>

#include "frame_grab/snip_comman.h"

// Reads the low 24 bits as red, green and blue and ignores the top byte: 0x12FF8000 gives (255,
// 128, 0).
QColor NSColorHelper::colorFromInt(int32_t v) {
  return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

namespace {
// Reads the leading run of hex digits after trimming and an optional 0x, stopping at the first
// other character. It keeps only the last 8 digits, so "123456789" reads 0x23456789, while
// "#FF0000" has no leading digit and fails.
bool scanHex(const QString& text, uint32_t* out) {
  QString t = text.trimmed();
  if (t.startsWith("0x", Qt::CaseInsensitive)) t = t.mid(2);
  int n = 0;
  while (n < t.size() && std::isxdigit(t[n].toLatin1())) n++;
  if (n == 0) return false;
  bool ok = false;
  *out = uint32_t(t.left(n).right(8).toUInt(&ok, 16));
  return ok;
}
}  // namespace

QColor NSColorHelper::colorWithHex(const QString& text, double alpha) {
  uint32_t v = 0;
  // Text with no hex digits gives opaque black, and alpha is not applied.
  if (!scanHex(text, &v)) return QColor(0, 0, 0);
  QColor c = colorFromInt(int32_t(v));
  c.setAlphaF(float(alpha));
  return c;
}

QColor NSColorHelper::colorWithHexColorString(const QString& text) {
  uint32_t v = 0;
  // The scan result is not checked: when it fails, v stays 0 and the colour is black.
  scanHex(text, &v);
  return colorFromInt(int32_t(v));
}

void ImageButton::setImage(const QImage& image, const QString& name) {
  image_ = image;
  imageName_ = name;
  update();
}

void ImageButton::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  // The size is in device-independent pixels, so an image with a pixel ratio of 2 draws at half
  // its pixel size.
  QSizeF s = image_.deviceIndependentSize();
  // Centred, shrunk proportionally when larger than the button, never enlarged.
  if (s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), image_);
}

void ImageButton::mousePressEvent(QMouseEvent* e) {
  e->accept();
  // The action runs on press, not on release, and the button keeps no pressed or hover state.
  if (action) action(this);
}

ImageButton* snipCreateButton(const QString& imageName, const QString&) {
  auto* b = new ImageButton;
  b->setImage(SnipComman::sharedInstance().getImageFromResource(imageName), imageName);
  return b;
}

namespace {
struct ToolRow {
  // The ToolContainer member that receives the button, so one table builds, labels and updates
  // every button.
  ImageButton* ToolContainer::*member;
  int x, w;
  long tag;
  const char* plain;
  const char* chosen;  // null: no image switch
  const char* tip;     // null: none
};
const std::array<ToolRow, 12>& toolRows() {
  // The 42-wide tools step by 42 from x = 10 and end at 304. The 2-wide divider sits at 314, and
  // the last four buttons follow from 324, ending at 492. The divider shares tag 8 with the pen,
  // but since it has no action its tag is never reported.
  static const std::array<ToolRow, 12> rows = {{
      {&ToolContainer::rectButton, 10, 42, 3, "rect_default.png", "rect_hover.png", "方框"},
      {&ToolContainer::ellipseButton, 52, 42, 4, "ellipse_default.png", "ellipse_hover.png", "椭圆"},
      {&ToolContainer::lineButton, 94, 42, 6, "line_default.png", "line_hover.png", "直线"},
      {&ToolContainer::arrowButton, 136, 42, 5, "arrow_default.png", "arrow_hover.png", "箭头"},
      {&ToolContainer::penButton, 178, 42, 8, "pen_default.png", "pen_hover.png", "画笔"},
      {&ToolContainer::mosaicButton, 220, 42, 9, "mosaic_default.png", "mosaic_hover.png", "马赛克"},
      {&ToolContainer::textButton, 262, 42, 7, "text_default.png", "text_hover.png", "文字"},
      {&ToolContainer::cutButton, 314, 2, 8, "cut_line.png", nullptr, nullptr},
      {&ToolContainer::undoButton, 324, 42, 11, "undo_default.png", "undo_hover.png", "撤销(command+z)"},
      {&ToolContainer::exportButton, 366, 42, 2, "save_default.png", "save_hover.png", "保存"},
      {&ToolContainer::cancelButton, 408, 42, 0, "close_default.png", nullptr, "退出"},
      {&ToolContainer::okButton, 450, 42, 1, "ok_default.png", nullptr, "完成"},
  }};
  return rows;
}
void setResourceImage(ImageButton* b, const char* name) {
  b->setImage(SnipComman::sharedInstance().getImageFromResource(name), name);
}
}  // namespace

ToolContainer::ToolContainer(QWidget* parent) : QWidget(parent) {
  for (const auto& row : toolRows()) {
    ImageButton* b = snipCreateButton(row.plain);
    b->setParent(this);
    b->tag = row.tag;
    b->setGeometry(row.x, 0, row.w, kHeight);
    // The divider gets no action, so a press on it only gets accepted.
    if (row.member != &ToolContainer::cutButton) b->action = [this](ImageButton* s) { onToolClick(s); };
    this->*row.member = b;
  }
  resize(kWidth, kHeight);
}

void ToolContainer::setButtonToolTips() {
  for (const auto& row : toolRows()) {
    // Only the divider has no tip, so it is the one button left without a tool tip.
    if (row.tip) (this->*row.member)->setToolTip(QString::fromUtf8(row.tip));
  }
}

// Images switch only when the sender's row has a chosen image. The sender then shows that image,
// and every other such row goes back to plain. Cancel and ok have none, so pressing them leaves
// the images as they are; undo and save do have one, so they switch.
void ToolContainer::onToolClick(ImageButton* sender) {
  bool switches = false;
  for (const auto& row : toolRows()) {
    if (row.chosen && this->*row.member == sender) switches = true;
  }
  if (switches) {
    for (const auto& row : toolRows()) {
      if (!row.chosen) continue;
      ImageButton* b = this->*row.member;
      setResourceImage(b, b == sender ? row.chosen : row.plain);
    }
  }
  // Every press that has an action reports its row's tag, whether or not the images switched.
  if (toolClick) toolClick(sender->tag);
}

void ToolContainer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 2, 2);
  p.fillPath(path, QColor(39, 62, 82));
}

// Accepting the press keeps presses on the bar's gaps from reaching the parent widget.
void ToolContainer::mousePressEvent(QMouseEvent* e) { e->accept(); }

SimpleLabelView::SimpleLabelView(QWidget* parent) : QWidget(parent), textColor(Qt::white) {}

void SimpleLabelView::ResetSelectStauts() {
  // bButton set means no dark plate is drawn behind the text.
  bButton = true;
  bSelect = false;
  textColor = Qt::white;
  update();
}

void SimpleLabelView::SelectButton() {
  bSelect = true;
  bButton = true;
  textColor = highlightColor();
  update();
}

void SimpleLabelView::UnSelectButton() {
  bSelect = false;
  textColor = Qt::white;
  update();
}

void SimpleLabelView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!bButton) {
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 6, 6);
    p.setClipPath(plate);
    // The plate is black at 204 of 255, about 80% opacity, clipped to the rounded corners.
    p.fillRect(rect(), QColor(0, 0, 0, 204));
  }
  if (text.isEmpty()) return;
  QFont f = font();
  f.setPixelSize(12);
  f.setBold(true);
  p.setFont(f);
  p.setPen(textColor);
  p.drawText(rect(), Qt::AlignCenter, text);
}

void SimpleLabelView::mousePressEvent(QMouseEvent* e) {
  e->accept();
  // The action runs before the toggle, so the picker has already reset the other labels. Pressing
  // the label that is already selected turns its highlight off, while Selsize still becomes its
  // tag.
  if (action) action(this);
  if (bSelect) {
    bSelect = false;
    textColor = Qt::white;
  } else {
    bSelect = true;
    textColor = highlightColor();
  }
  update();
}

namespace {
struct PickRow {
  ImageButton* ColorPicker::*member;
  int x, y, w;
  long tag;
  const char* plain;
  const char* on;
};
// Tags 0–2 are sizes and tags 3 and up are colours, and onToolClick tells them apart by tag <= 2.
// The size buttons are 36 wide at y 0, and the swatches are 26 wide at y 5; gray sits left of
// white even though its tag is higher.
const std::array<PickRow, 9>& pickRows() {
  static const std::array<PickRow, 9> rows = {{
      {&ColorPicker::SmallButton, 5, 0, 36, 0, "select_small.png", "select_small_on.png"},
      {&ColorPicker::NormalButton, 41, 0, 36, 1, "select_normal.png", "select_normal_on.png"},
      {&ColorPicker::BigButton, 77, 0, 36, 2, "select_big.png", "select_big_on.png"},
      {&ColorPicker::RedButton, 118, 5, 26, 3, "select_red.png", "select_red_on.png"},
      {&ColorPicker::BlueButton, 144, 5, 26, 4, "select_blue.png", "select_blue_on.png"},
      {&ColorPicker::GreenButton, 170, 5, 26, 5, "select_green.png", "select_green_on.png"},
      {&ColorPicker::YellowButton, 196, 5, 26, 6, "select_yellow.png", "select_yellow_on.png"},
      {&ColorPicker::GrayButton, 222, 5, 26, 8, "select_gray.png", "select_gray_on.png"},
      {&ColorPicker::WhiteButton, 248, 5, 26, 7, "select_white.png", "select_white_on.png"},
  }};
  return rows;
}
}  // namespace

ColorPicker::ColorPicker(QWidget* parent) : QWidget(parent) {
  const char* labels[] = {"小", "中", "大"};
  SimpleLabelView** lv[] = {&SmallTextButton, &NormalTextButton, &BigTextButton};
  for (int i = 0; i < 3; i++) {
    auto* l = new SimpleLabelView(this);
    l->text = QString::fromUtf8(labels[i]);
    l->tag = i;
    // Each label takes the same 36×36 spot as the size image button with the same index, and
    // ShowTextTools shows only one of the two sets.
    l->setGeometry(5 + 36 * i, 0, 36, 36);
    l->action = [this](SimpleLabelView* s) { onToolClick(s); };
    l->hide();
    *lv[i] = l;
  }
  for (const auto& row : pickRows()) {
    ImageButton* b = snipCreateButton(row.plain);
    b->setParent(this);
    b->tag = row.tag;
    b->setGeometry(row.x, row.y, row.w, row.w);
    b->action = [this](ImageButton* s) { onToolClick(s); };
    this->*row.member = b;
  }
  resize(kWidth, kHeight);
}

void ColorPicker::ResetSelectStauts() {
  // The default is red (tag 3) at normal size (tag 1), the two buttons shown with their "on"
  // images.
  Selcolor = 3;
  Selsize = 1;
  for (const auto& row : pickRows()) {
    ImageButton* b = this->*row.member;
    setResourceImage(b, (row.tag == 1 || row.tag == 3) ? row.on : row.plain);
  }
  SmallTextButton->ResetSelectStauts();
  NormalTextButton->SelectButton();
  BigTextButton->ResetSelectStauts();
}

void ColorPicker::ShowTextTools(bool show) {
  for (auto* l : {SmallTextButton, NormalTextButton, BigTextButton}) l->setVisible(show);
  // Only the size controls switch between text labels and image buttons; the colour swatches stay
  // visible either way.
  for (auto* b : {SmallButton, NormalButton, BigButton}) b->setVisible(!show);
}

void ColorPicker::onToolClick(QObject* sender) {
  long tag = -1;
  SimpleLabelView* labels[] = {SmallTextButton, NormalTextButton, BigTextButton};
  bool handled = false;
  for (auto* l : labels) {
    if (l == sender) {
      for (auto* o : labels) {
        if (o != l) o->ResetSelectStauts();
      }
      // Label tags 0–2 are the same as the size tags, so toolClick cannot tell a text size from a
      // shape size by tag alone.
      Selsize = l->tag;
      tag = l->tag;
      handled = true;
    }
  }
  if (!handled) {
    for (const auto& row : pickRows()) {
      if (this->*row.member != sender) continue;
      handled = true;
      tag = row.tag;
      bool isSize = row.tag <= 2;
      if (isSize) Selsize = row.tag; else Selcolor = row.tag;
      for (const auto& r : pickRows()) {
        ImageButton* b = this->*r.member;
        // Redraws every button from the two selections, so exactly one size and one colour show
        // "on". Example: pressing blue (tag 4) with Selsize 1 lights the normal and blue buttons.
        bool on = (r.tag <= 2) ? (r.tag == Selsize) : (r.tag == Selcolor);
        setResourceImage(b, on ? r.on : r.plain);
      }
    }
  }
  // An unmatched sender leaves handled false, so the initial -1 is never reported.
  if (handled && toolClick) toolClick(tag);
}

void ColorPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 3, 3);
  p.fillPath(path, QColor(39, 62, 82));
}
