// Stand-ins for windows that this version does not have yet: opening one says
// so plainly. Each stand-in lives in a file of its own and goes when its
// window arrives.
#pragma once

#include <QMessageBox>
#include <QString>

namespace tarnwall::app {

inline void SayNotThereYet(QWidget* Parent, const QString& Window) {
  QMessageBox::information(Parent, Window, Window + QStringLiteral(" is not part of this version yet."));
}

} // namespace tarnwall::app
