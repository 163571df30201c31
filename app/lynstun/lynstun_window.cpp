// The lynstun window: started by lynstun, which has read and checked the command line and found
// a display, so that lynstun itself need not load Qt when it runs headless.
#include "FSTUNServer.h"
#include "lynQtMainThread.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  lyn::TlynQtMainThreadPump pump;
  lyn::TFRMSTUNServer window;
  window.show();
  return app.exec();
}
