#pragma once
// An annotation text box: a frameless, transparent plain-text edit laid over
// the selection. While editable it shows a translucent red frame and grows at
// its right edge as the text widens; once committed it is plain text that can
// be dragged, and a double click makes it editable again.
#include <QFont>
#include <QPoint>
#include <QTextEdit>

class NSTextView_Snip : public QTextEdit {
 public:
  explicit NSTextView_Snip(QWidget* parent);

  bool isDrawBorder = false;
  QPoint firstMouseMovePoint;  // in the parent's coordinates
  bool isDragBegin = false;
  QFont vfont;

  bool isEditable() const { return !isReadOnly(); }
  void setEditable(bool editable);

  // The width rule applied after each change of the text: returns the new
  // frame width for a text measured w wide in a frame F wide.
  static double grownWidth(double w, double F);
  void didChangeText();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
};
