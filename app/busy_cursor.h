#pragma once

#include <QApplication>

// Shows the busy cursor while a card transfer blocks the window, and puts the
// old one back however the transfer ends.
class BusyCursor {
 public:
  BusyCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++Depth();
  }
  ~BusyCursor() {
    --Depth();
    QApplication::restoreOverrideCursor();
  }
  // Whether a card transfer is under way (a question it asks included).
  static bool Active() { return Depth() > 0; }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  static int& Depth() {
    static int depth = 0;
    return depth;
  }
};

// Inside a transfer that stops to ask the user something: the ordinary
// cursor while the question is open, the busy one again afterwards.
class CursorForQuestion {
 public:
  CursorForQuestion() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
  ~CursorForQuestion() { QApplication::restoreOverrideCursor(); }
  CursorForQuestion(const CursorForQuestion&) = delete;
  CursorForQuestion& operator=(const CursorForQuestion&) = delete;
};
