/*
 * Builds the server window: widgets at fixed pixel positions, each a child of the window or of a
 * panel, plus one STUN server component whose exception and password hooks forward to the window's
 * methods. The constructor ends by clicking Start, so the server runs as soon as the window
 * exists. Each Start rebuilds the configuration from the boxes: it stops the server, sets one
 * binding and the long-term switch, reactivates it, and logs either "#start server" or a failure
 * line. Stop only deactivates and logs.
 */
#include "FSTUNServer.h"

#include "lynHeadlessOptions.h"
#include "lynP2P.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

namespace lyn {

namespace {

// Creates a raised panel owned by aParent through Qt's parent chain, so the window's destruction
// deletes it.
QFrame* NewPanel(QWidget* aParent, const char* aName, int aLeft, int aTop, int aWidth,
                 int aHeight) {
  auto* p = new QFrame(aParent);
  p->setObjectName(aName);
  p->setFrameStyle(QFrame::Panel | QFrame::Raised);
  p->setGeometry(aLeft, aTop, aWidth, aHeight);
  return p;
}

// aWidth is a minimum: the label grows to its size hint when the text needs more room.
QLabel* NewLabel(QWidget* aParent, const char* aName, const char* aText, int aLeft, int aTop,
                 int aWidth, int aHeight, bool aBold = false) {
  auto* l = new QLabel(QString::fromUtf8(aText), aParent);
  l->setObjectName(aName);
  if (aBold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  // The widths fit the text in the intended font; a wider substitute font widens the label to
  // its text instead of clipping it.
  l->setGeometry(aLeft, aTop, std::max(aWidth, l->sizeHint().width()), aHeight);
  return l;
}

QLineEdit* NewEdit(QWidget* aParent, const char* aName, const char* aText, int aLeft, int aTop,
                   int aWidth, int aHeight) {
  auto* e = new QLineEdit(QString::fromUtf8(aText), aParent);
  e->setObjectName(aName);
  e->setGeometry(aLeft, aTop, aWidth, aHeight);
  return e;
}

QPushButton* NewButton(QWidget* aParent, const char* aName, const char* aText, int aLeft, int aTop,
                       int aWidth, int aHeight) {
  auto* b = new QPushButton(QString::fromUtf8(aText), aParent);
  b->setObjectName(aName);
  b->setGeometry(aLeft, aTop, aWidth, aHeight);
  return b;
}

std::string EndpointText(const std::string& aHost, int aPort) {
  if (aHost.find(':') != std::string::npos) return "[" + aHost + "]:" + std::to_string(aPort);
  return aHost + ":" + std::to_string(aPort);
}

} // namespace

// Every control is parented to the window or a panel and is deleted by Qt; only stun_server is
// owned through a unique_ptr.
TFRMSTUNServer::TFRMSTUNServer(QWidget* aParent) : QWidget(aParent) {
  setObjectName("FRMSTUNServer");
  setWindowTitle("FRMSTUNServer");
  setFont(QFont("Tahoma", 8));
  setBackgroundRole(QPalette::Button); // the face colour of ordinary buttons
  setAutoFillBackground(true);
  resize(529, 556);

  pnlServerActive = NewPanel(this, "pnlServerActive", 16, 14, 106, 195);
  btnStart = NewButton(pnlServerActive, "btnStart", "Start", 16, 6, 75, 25);
  btnStop = NewButton(pnlServerActive, "btnStop", "Stop", 16, 158, 75, 25);

  pnlServerOptions = NewPanel(this, "pnlServerOptions", 128, 14, 393, 195);
  Label1 = NewLabel(pnlServerOptions, "Label1", "Options", 16, 11, 43, 13, true);
  Label2 = NewLabel(pnlServerOptions, "Label2", "Host:", 16, 30, 26, 13);
  Label3 = NewLabel(pnlServerOptions, "Label3", "Port:", 152, 26, 24, 13);
  Label6 = NewLabel(pnlServerOptions, "Label6", "Options", 15, 72, 43, 13, true);
  txtHost = NewEdit(pnlServerOptions, "txtHost", "127.0.0.1", 16, 45, 121, 21);
  txtPort = NewEdit(pnlServerOptions, "txtPort", "3478", 151, 45, 57, 21);
  chkLongTermCredentials = new QCheckBox("Long Term Credentials", pnlServerOptions);
  chkLongTermCredentials->setObjectName("chkLongTermCredentials");
  chkLongTermCredentials->setGeometry(31, 91, 241, 17);
  // The first start from FormCreate therefore runs without authentication unless the box is
  // changed in code before it.
  chkLongTermCredentials->setChecked(false);
  txtUsername = NewEdit(pnlServerOptions, "txtUsername", "nnj_nlsj", 31, 114, 97, 21);
  txtPassword = NewEdit(pnlServerOptions, "txtPassword", "vex_code", 134, 114, 113, 21);
  txtPassword->setEchoMode(QLineEdit::Normal); // shown in clear on purpose

  memoLog = new QPlainTextEdit(this);
  memoLog->setObjectName("memoLog");
  memoLog->setGeometry(16, 215, 505, 332);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // Tab order: the panels in turn, each with its controls in order, then the log.
  setTabOrder(btnStart, btnStop);
  setTabOrder(btnStop, txtHost);
  setTabOrder(txtHost, txtPort);
  setTabOrder(txtPort, chkLongTermCredentials);
  setTabOrder(chkLongTermCredentials, txtUsername);
  setTabOrder(txtUsername, txtPassword);
  setTabOrder(txtPassword, memoLog);

  // With this as the context object, Qt drops the connections when the window is destroyed.
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });

  // The component with its stored values, which are its construction defaults.
  stun_server = std::make_unique<TlynSTUNServer>(nullptr);
  stun_server->SetName("stun_server");
  // The hooks capture this, so they must not outlive the window; the destructor's order guarantees
  // that.
  stun_server->OnSTUNException = [this](TObject* Sender, const Exception& E) {
    stun_serverSTUNException(Sender, E);
  };
  stun_server->OnSTUNRequestAuthorization =
      [this](TObject* Sender, const TlynSTUN_Message* aRequest, const std::string& aUsername,
             const std::string& aRealm, std::string& Password) {
        stun_serverSTUNRequestAuthorization(Sender, aRequest, aUsername, aRealm, Password);
      };

  // Runs last, after the hooks are set, so events from the first activation reach the window's
  // handlers.
  FormCreate();
}

TFRMSTUNServer::~TFRMSTUNServer() {
  // The server goes first: its listeners stop and its queued events are cancelled before the
  // controls its handlers touch are destroyed.
  stun_server.reset();
}

void TFRMSTUNServer::FormCreate() {
  // Goes through the clicked signal, so the first start gets the same exception handling as an
  // operator's click.
  btnStart->click();
}

void TFRMSTUNServer::btnStartClick() {
  // An Exception from any step of Start is shown in a box rather than leaving the slot; since
  // Start deactivates first, the server may be left stopped.
  try {
    Start();
  } catch (const Exception& E) {
    ShowError(QString::fromStdString(E.Message()));
  }
}

void TFRMSTUNServer::Start() {
  // Deactivating first lets the new host, port and bindings take effect on a restart.
  if (stun_server->Active()) stun_server->SetActive(false);
  stun_server->SetNotifyEvents(neAsynchronous);
  const std::string host = txtHost->text().toStdString();
  stun_server->SetHost(host);
  const uint16_t port = StrToPort(txtPort->text().toStdString());
  stun_server->SetPort(port);
  // Clearing before adding leaves exactly one binding, the host and port typed in the boxes.
  stun_server->Bindings()->Clear();
  TIdSocketHandle* binding = stun_server->Bindings()->Add();
  binding->SetIP(host);
  binding->SetPort(port);
  // An IPv6 address in the host box needs an IPv6 socket to bind to.
  if (host.find(':') != std::string::npos) binding->SetIPVersion(Id_IPv6);
  const bool longTerm = chkLongTermCredentials->isChecked();
  stun_server->STUNOptions()->Authentication()->SetEnabled(longTerm);
  // Both the general switch and the long-term one follow the single check box.
  stun_server->STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(longTerm);
  stun_server->SetActive(true);
  // The transport swallows activation failures; a server that could not bind must not be
  // reported as started.
  if (stun_server->Active())
    DoLog("#start server");
  else
    DoLog(QString::fromStdString(
        StartFailureLine(EndpointText(host, port), stun_server->ActivationError())));
}

void TFRMSTUNServer::btnStopClick() {
  // Logs "#stop server" whether or not the server was active.
  stun_server->SetActive(false);
  DoLog("#stop server");
}

void TFRMSTUNServer::DoLog(const QString& Text) {
  memoLog->appendPlainText(Text);
}

void TFRMSTUNServer::stun_serverSTUNException(TObject* /*Sender*/, const Exception& E) {
  DoLog("#exception: " + QString::fromStdString(E.Message()));
}

// For any other user name, Password is left as the server passed it in.
void TFRMSTUNServer::stun_serverSTUNRequestAuthorization(TObject* /*Sender*/,
                                                         const TlynSTUN_Message* /*aRequest*/,
                                                         const std::string& aUsername,
                                                         const std::string& /*aRealm*/,
                                                         std::string& Password) {
  // Read at every request, so edits of the two boxes apply without a restart.
  if (aUsername == txtUsername->text().toStdString()) Password = txtPassword->text().toStdString();
}

void TFRMSTUNServer::ShowError(const QString& aMessage) {
  // open() shows the box window-modal and returns at once, unlike exec(), so the caller is not
  // blocked.
  auto* box = new QMessageBox(QMessageBox::Critical, "lynstun", aMessage, QMessageBox::Ok, this);
  box->setObjectName("ErrorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TFRMSTUNServer::showEvent(QShowEvent* aEvent) {
  QWidget::showEvent(aEvent);
  // Centres only on the first show the application triggers; spontaneous shows from the window
  // system, and every later show, keep the window where it is.
  if (FCentred || aEvent->spontaneous()) return;
  FCentred = true;
  if (QScreen* s = screen()) {
    // The frame geometry includes the title bar, so the whole window is centred on the screen's
    // available area.
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
  }
}

} // namespace lyn
