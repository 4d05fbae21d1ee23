#include "app/Application.h"

#include <cstdio>

namespace tarnwall::app {

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& e) {
    try {
      if (OnException)
        OnException(e);
      else
        std::fprintf(stderr, "tarnwall: %s\n", e.what());
    } catch (const std::exception& inner) {
      // The handler itself failed: nobody is left to tell but the terminal.
      std::fprintf(stderr, "tarnwall: %s (while reporting: %s)\n", inner.what(), e.what());
    }
    return true;
  }
}

} // namespace tarnwall::app
