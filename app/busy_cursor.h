#pragma once

#include <QApplication>

// Shows the busy cursor while a card transfer blocks the window, and puts the
// old one back however the transfer ends.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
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
