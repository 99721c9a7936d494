// File names are bytes to the system, and need not be UTF-8: a name such as
// "img\xFF.bin" is as good as any to the kernel. Qt's own conversion turns
// such bytes into U+FFFD, which names another file. These keep every byte:
// a byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80 +
// (byte - 0x80) in the QString, and goes back to that byte on the way out.
#pragma once

#include <QByteArray>
#include <QString>

// The bytes of a name (or a command-line argument) as a QString, every byte kept.
QString FileNameFromBytes(const QByteArray& bytes);

// The bytes that FileNameFromBytes took the name from; for any other name,
// its UTF-8.
QByteArray FileNameBytes(const QString& name);

// The name for a message: each kept byte shown as \xFF, so that a terminal
// shows what the name holds.
QString ShownFileName(const QString& name);
