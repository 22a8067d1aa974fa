#pragma once

#include <QTemporaryDir>

// What a tool that draws the window without a person needs before its
// QApplication: no screen unless one is asked for (QT_QPA_PLATFORM), and
// an install folder of its own, since the model makes one on creation and
// it must stay out of the user's.
class Offscreen {
public:
    Offscreen();
    // A file in that data folder, for what the tool writes besides.
    QString dataFile(const QString& name) const { return m_data.filePath(name); }

private:
    QTemporaryDir m_data;
};
