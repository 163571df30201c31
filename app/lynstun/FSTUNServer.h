// The program's window: one STUN server with the host, port and long-term switch it starts
// with, the one user name and password it accepts, Start and Stop, and a running log.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;

namespace lyn {

class Exception;
class TObject;
class TlynSTUNServer;
class TlynSTUN_Message;

class TFRMSTUNServer : public QWidget {
  Q_OBJECT

public:
  // Builds the controls and the server, then runs FormCreate, which starts the server.
  explicit TFRMSTUNServer(QWidget* aParent = nullptr);
  ~TFRMSTUNServer() override;

  QFrame* pnlServerActive = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QFrame* pnlServerOptions = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* txtHost = nullptr;
  QLineEdit* txtPort = nullptr;
  QCheckBox* chkLongTermCredentials = nullptr;
  QLineEdit* txtUsername = nullptr;
  QLineEdit* txtPassword = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  std::unique_ptr<TlynSTUNServer> stun_server;

  void FormCreate();
  void btnStartClick();
  void btnStopClick();
  void DoLog(const QString& Text);
  void stun_serverSTUNException(TObject* Sender, const Exception& E);
  void stun_serverSTUNRequestAuthorization(TObject* Sender, const TlynSTUN_Message* aRequest,
                                           const std::string& aUsername, const std::string& aRealm,
                                           std::string& Password);

protected:
  // Shows an error to the operator without blocking: a message box named "ErrorBox", a child
  // of the window, that deletes itself when closed.
  virtual void ShowError(const QString& aMessage);
  void showEvent(QShowEvent* aEvent) override;

private:
  void Start();
  bool FCentred = false;
};

} // namespace lyn
