/*
 * Builds the annotation box's behaviour on top of QTextEdit. setEditable switches between typing
 * and a read-only state, in which the mouse drags the box. Each change of the text re-measures it
 * in vfont and resizes the box by grownWidth. The paint step adds the red frame only while the box
 * is editable.
 */
#include "frame_grab/snip_text_view.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

NSTextView_Snip::NSTextView_Snip(QWidget* parent) : QTextEdit(parent) {
  setFrameStyle(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAcceptRichText(false);
  setUndoRedoEnabled(false);
  setLineWrapMode(QTextEdit::NoWrap);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setStyleSheet("QTextEdit { background: transparent; }");
  document()->setDocumentMargin(2);
  connect(this, &QTextEdit::textChanged, this, [this] { didChangeText(); });
}

void NSTextView_Snip::setEditable(bool editable) {
  setReadOnly(!editable);
  setTextInteractionFlags(editable ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
  viewport()->setCursor(editable ? Qt::IBeamCursor : Qt::PointingHandCursor);
  viewport()->update();
}

// Example with F = 100: w = 95 gives t = 97, inside (90, 120), so the width becomes 120; w = 130
// gives t = 132 > 120, so 150; w = 50 leaves 100. The box shrinks, to F − 20, only for text over
// 100 wide and more than 30 narrower than the frame.
double NSTextView_Snip::grownWidth(double w, double F) {
  double t = w + 2;
  if (F - 10 < t && t < F + 20) return F + 20;
  if (t > F + 20) return w + 20;
  if (w > 100 && w < F - 30) return F - 20;
  return F;
}

void NSTextView_Snip::didChangeText() {
  // The whole text is measured as one line in vfont, not in the editor's own font, in keeping with
  // NoWrap.
  double w = QFontMetricsF(vfont).horizontalAdvance(toPlainText());
  double F = width();
  double n = grownWidth(w, F);
  if (n != F) resize(int(n), height());
}

void NSTextView_Snip::paintEvent(QPaintEvent* e) {
  QTextEdit::paintEvent(e);
  if (!isEditable()) return;
  QPainter p(viewport());
  QColor red(Qt::red);
  red.setAlphaF(0.4f);
  p.setPen(QPen(red, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawRect(QRectF(viewport()->rect()));
}

void NSTextView_Snip::mousePressEvent(QMouseEvent* e) {
  QTextEdit::mousePressEvent(e);
  if (!isEditable()) {
    // The point is kept in parent coordinates because move() works in them; local coordinates
    // would shift as the box itself moves.
    firstMouseMovePoint = mapToParent(e->position().toPoint());
    isDragBegin = true;
  }
  e->accept();
}

void NSTextView_Snip::mouseDoubleClickEvent(QMouseEvent* e) {
  QTextEdit::mouseDoubleClickEvent(e);
  setEditable(true);
  setFocus();
  e->accept();
}

void NSTextView_Snip::mouseMoveEvent(QMouseEvent* e) {
  QTextEdit::mouseMoveEvent(e);
  if (!isEditable() && isDragBegin) {
    QPoint p = mapToParent(e->position().toPoint());
    // Moves by the distance since the last event, then makes the new point the base, so the box
    // follows the pointer without drift.
    move(pos() + (p - firstMouseMovePoint));
    firstMouseMovePoint = p;
  }
  e->accept();
}

void NSTextView_Snip::mouseReleaseEvent(QMouseEvent* e) {
  isDragBegin = false;
  e->accept();
}

void NSTextView_Snip::keyPressEvent(QKeyEvent* e) {
  if (!isEditable()) {
    // Ignoring the key lets it go on to the parent widget while the box is not being typed in.
    e->ignore();
    return;
  }
  // While typing, Esc and Return belong to the box, not to the capture window.
  if (e->key() == Qt::Key_Escape) {
    // Esc is accepted and dropped here, while Return reaches QTextEdit and breaks the line.
    e->accept();
    return;
  }
  QTextEdit::keyPressEvent(e);
  e->accept();
}
