// The server window on Qt's offscreen platform: its controls as the operator sees them, Start
// and Stop with their log lines, the long-term credentials with the one user of the boxes, and
// the refusals of bad input. The server answers from the GUI thread, so every wait pumps Qt's
// event loop; an answer arriving at all shows that posted calls wake the loop.
#include "FSTUNServer.h"
#include "lynHeadlessOptions.h"
#include "lynP2P.h"
#include "lynQtMainThread.h"
#include "lynTest_Program.h"
#include "lynTest_RawSocket.h"
#include "lynTest_Wait.h"
#include "stun_test_client.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace lyn;
using lyn::test::TStunAnswer;
using lyn::test::TStunTestClient;

namespace {

// One QApplication and one pump for the whole run, made only when tests run (not while CTest
// lists them).
class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "app_test_window";
    static char* argv[] = {name, nullptr};
    FApp = std::make_unique<QApplication>(argc, argv);
    FPump = std::make_unique<TlynQtMainThreadPump>();
  }
  void TearDown() override {
    FPump.reset();
    FApp.reset();
  }

private:
  std::unique_ptr<QApplication> FApp;
  std::unique_ptr<TlynQtMainThreadPump> FPump;
};
[[maybe_unused]] ::testing::Environment* const gQt =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void Pump() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool WaitFor(const std::function<bool()>& aDone, int aTimeoutMs = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Pump();
  }
  return true;
}

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    W = std::make_unique<TFRMSTUNServer>();
    W->show();
  }
  void TearDown() override { W.reset(); }

  QStringList Log() const { return W->memoLog->toPlainText().split('\n', Qt::SkipEmptyParts); }

  // Presses Start with port 0, so the system picks a free port, and returns the bound port.
  uint16_t StartOnFreePort() {
    W->txtPort->setText("0");
    W->btnStart->click();
    EXPECT_TRUE(W->stun_server->Active());
    EXPECT_EQ(Log().last(), "#start server");
    return W->stun_server->Bindings()->Items(0)->Port();
  }

  std::optional<TStunAnswer> Answer(TStunTestClient& aClient, int aTimeoutMs = 3000) {
    return aClient.Receive(aTimeoutMs, Pump);
  }

  // A nonce from the 401 of a request without credentials.
  std::string FetchNonce(TStunTestClient& aClient, uint16_t aPort) {
    aClient.SendBinding(aPort);
    auto a = Answer(aClient);
    if (!a || a->ErrorCode != 401) return "";
    return a->Nonce;
  }

  QMessageBox* ErrorBox() const { return W->findChild<QMessageBox*>("ErrorBox"); }

  std::unique_ptr<TFRMSTUNServer> W;
};

} // namespace

TEST_F(WindowTest, ControlsAsTheOperatorSeesThem) {
  EXPECT_EQ(W->windowTitle(), "FRMSTUNServer");
  EXPECT_EQ(W->size(), QSize(529, 556));

  struct TControl {
    const char* Name;
    const char* Class;
    const char* Parent;
    QRect Geometry;
    const char* Text;
  };
  const TControl controls[] = {
      {"pnlServerActive", "QFrame", "FRMSTUNServer", {16, 14, 106, 195}, nullptr},
      {"btnStart", "QPushButton", "pnlServerActive", {16, 6, 75, 25}, "Start"},
      {"btnStop", "QPushButton", "pnlServerActive", {16, 158, 75, 25}, "Stop"},
      {"pnlServerOptions", "QFrame", "FRMSTUNServer", {128, 14, 393, 195}, nullptr},
      {"Label1", "QLabel", "pnlServerOptions", {16, 11, 43, 13}, "Options"},
      {"Label2", "QLabel", "pnlServerOptions", {16, 30, 26, 13}, "Host:"},
      {"Label3", "QLabel", "pnlServerOptions", {152, 26, 24, 13}, "Port:"},
      {"Label6", "QLabel", "pnlServerOptions", {15, 72, 43, 13}, "Options"},
      {"txtHost", "QLineEdit", "pnlServerOptions", {16, 45, 121, 21}, "127.0.0.1"},
      {"txtPort", "QLineEdit", "pnlServerOptions", {151, 45, 57, 21}, "3478"},
      {"chkLongTermCredentials",
       "QCheckBox",
       "pnlServerOptions",
       {31, 91, 241, 17},
       "Long Term Credentials"},
      {"txtUsername", "QLineEdit", "pnlServerOptions", {31, 114, 97, 21}, "nnj_nlsj"},
      {"txtPassword", "QLineEdit", "pnlServerOptions", {134, 114, 113, 21}, "vex_code"},
      {"memoLog", "QPlainTextEdit", "FRMSTUNServer", {16, 215, 505, 332}, nullptr},
  };
  for (const TControl& c : controls) {
    SCOPED_TRACE(c.Name);
    QWidget* w = W->findChild<QWidget*>(c.Name);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->inherits(c.Class));
    EXPECT_EQ(w->parentWidget()->objectName(), c.Parent);
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // Labels keep their place and grow to their text when the font is wider than intended.
      EXPECT_EQ(l->geometry().topLeft(), c.Geometry.topLeft());
      EXPECT_EQ(l->height(), c.Geometry.height());
      EXPECT_GE(l->width(), c.Geometry.width());
      EXPECT_GE(l->width(), l->sizeHint().width());
    } else {
      EXPECT_EQ(w->geometry(), c.Geometry);
    }
    if (!c.Text) continue;
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    EXPECT_EQ(text, c.Text);
  }
  EXPECT_TRUE(W->Label1->font().bold());
  EXPECT_TRUE(W->Label6->font().bold());
  EXPECT_FALSE(W->Label2->font().bold());
  EXPECT_FALSE(W->chkLongTermCredentials->isChecked());
  EXPECT_EQ(W->txtPassword->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(W->memoLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  // Tab goes through the panels' controls in order, then to the log, then round again.
  const std::vector<QWidget*> order = {
      W->btnStart,    W->btnStop,     W->txtHost, W->txtPort, W->chkLongTermCredentials,
      W->txtUsername, W->txtPassword, W->memoLog};
  for (size_t i = 0; i < order.size(); ++i) {
    QWidget* next = order[i]->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus))
      next = next->nextInFocusChain();
    EXPECT_EQ(next, order[(i + 1) % order.size()]) << order[i]->objectName().toStdString();
  }

  // Centred on the screen when it opens.
  QScreen* screen = W->screen();
  ASSERT_NE(screen, nullptr);
  QPoint offset = W->frameGeometry().center() - screen->availableGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 2);
}

TEST_F(WindowTest, OpensWithItsServerStartedAndAnswering) {
  const QStringList opened = Log();
  ASSERT_EQ(opened.size(), 1);
  TStunTestClient client;
  if (opened.first() == "#start server") {
    EXPECT_TRUE(W->stun_server->Active());
    EXPECT_EQ(W->stun_server->NotifyEvents(), neAsynchronous);
    ASSERT_EQ(W->stun_server->Bindings()->Count(), 1);
    EXPECT_EQ(W->stun_server->Bindings()->Items(0)->IP(), "127.0.0.1");
    EXPECT_EQ(W->stun_server->Bindings()->Items(0)->Port(), 3478);
    client.SendBinding(3478);
    auto a = Answer(client);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Class, stmcResponseSuccess);
    EXPECT_TRUE(a->TransactionMatches);
  } else {
    // Another program holds 3478 on this machine: the window says so instead of claiming a
    // start.
    EXPECT_EQ(opened.first(), "#exception: Could not start the server on 127.0.0.1:3478: Could "
                              "not bind socket. Address already in use");
    EXPECT_FALSE(W->stun_server->Active());
  }

  // Start again on a free port: the same sequence, one more start line, and an answer that
  // names the client's own address.
  uint16_t port = StartOnFreePort();
  EXPECT_EQ(Log().size(), 2);
  client.SendBinding(port);
  auto a = Answer(client);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Class, stmcResponseSuccess);
  EXPECT_TRUE(a->TransactionMatches);
  EXPECT_EQ(a->MappedIP, "127.0.0.1");
  EXPECT_EQ(a->MappedPort, client.LocalPort());
}

TEST_F(WindowTest, AnswersOnlyWhenTheEventLoopRuns) {
  uint16_t port = StartOnFreePort();
  TStunTestClient client;
  client.SendBinding(port);
  // Without the loop the request waits in the main thread's queue.
  EXPECT_FALSE(client.Receive(300));
  auto a = Answer(client);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Class, stmcResponseSuccess);
}

TEST_F(WindowTest, LongTermCredentialsWithTheUserOfTheBoxes) {
  W->chkLongTermCredentials->setChecked(true);
  uint16_t port = StartOnFreePort();
  TStunTestClient client;

  client.SendBinding(port);
  auto challenge = Answer(client);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->Class, stmcResponseError);
  EXPECT_EQ(challenge->ErrorCode, 401);
  EXPECT_EQ(challenge->Realm, "Velmora");
  ASSERT_EQ(challenge->Nonce.size(), 32u);
  EXPECT_EQ(challenge->Nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  client.SendBindingWithCredentials(port, "nnj_nlsj", "Velmora", challenge->Nonce, "vex_code");
  auto ok = Answer(client);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Class, stmcResponseSuccess);
  EXPECT_EQ(ok->MappedPort, client.LocalPort());
  EXPECT_TRUE(ok->Signed);

  // The boxes' hook sets a password only for their user: every other name, and the boxes' user
  // with an empty password, is refused, also when the boxes themselves are emptied.
  const struct {
    std::string User;
    std::string Password;
    bool EmptyBoxes;
  } refusedCases[] = {{"nobody", "", false},   {"", "", false},
                      {"NNJ_NLSJ", "", false}, {std::string("nnj_nlsj\0", 9), "", false},
                      {"nnj_nlsj", "", false}, {"", "", true},
                      {"nobody", "", true}};
  for (const auto& c : refusedCases) {
    SCOPED_TRACE("'" + c.User + "'" + (c.EmptyBoxes ? " with empty boxes" : ""));
    if (c.EmptyBoxes) {
      W->txtUsername->setText("");
      W->txtPassword->setText("");
    }
    client.SendBindingWithCredentials(port, c.User, "Velmora", challenge->Nonce, c.Password);
    auto answer = Answer(client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorCode, 401);
  }
  W->txtUsername->setText("nnj_nlsj");
  W->txtPassword->setText("vex_code");

  // Any other user gets no password, so the integrity check fails: 401 with a fresh challenge,
  // and one log line as before.
  const int lines = Log().size();
  client.SendBindingWithCredentials(port, "somebody", "Velmora", challenge->Nonce, "vex_code");
  auto refused = Answer(client);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ErrorCode, 401);
  EXPECT_EQ(refused->Realm, "Velmora");
  EXPECT_FALSE(refused->Nonce.empty());
  ASSERT_TRUE(WaitFor([&] { return Log().size() > lines; }));
  EXPECT_EQ(Log().last(), "#exception: Invalid Message Integrity");
}

TEST_F(WindowTest, EditedPasswordAppliesWithoutRestart) {
  W->chkLongTermCredentials->setChecked(true);
  uint16_t port = StartOnFreePort();
  TStunTestClient client;
  std::string nonce = FetchNonce(client, port);
  ASSERT_FALSE(nonce.empty());

  const int starts = Log().count("#start server");
  W->txtPassword->setText("new_code");
  client.SendBindingWithCredentials(port, "nnj_nlsj", "Velmora", nonce, "vex_code");
  ASSERT_TRUE(WaitFor([&] { return Log().last() == "#exception: Invalid Message Integrity"; }));
  auto refused = Answer(client);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ErrorCode, 401);

  client.SendBindingWithCredentials(port, "nnj_nlsj", "Velmora", nonce, "new_code");
  auto ok = Answer(client);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Class, stmcResponseSuccess);
  EXPECT_EQ(Log().count("#start server"), starts); // no restart in between
  EXPECT_TRUE(W->stun_server->Active());
}

TEST_F(WindowTest, StopTwiceLogsTwice) {
  StartOnFreePort();
  const int lines = Log().size();
  W->btnStop->click();
  EXPECT_FALSE(W->stun_server->Active());
  W->btnStop->click();
  EXPECT_FALSE(W->stun_server->Active());
  const QStringList log = Log();
  ASSERT_EQ(log.size(), lines + 2);
  EXPECT_EQ(log[lines], "#stop server");
  EXPECT_EQ(log[lines + 1], "#stop server");
}

TEST_F(WindowTest, BadPortShowsErrorAndLeavesServerStopped) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"abc", "'abc' is not a valid integer value"},
      // Cut to 16 bits it would bind port 4464; refused instead.
      {"70000", "'70000' is not a valid port number (0 to 65535)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    uint16_t port = StartOnFreePort();
    const QStringList before = Log();
    W->txtPort->setText(c.Text);
    W->btnStart->click();
    QMessageBox* box = ErrorBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), c.Message);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(W->stun_server->Active());
    EXPECT_EQ(Log(), before);
    // The bindings are those of the last good start.
    ASSERT_EQ(W->stun_server->Bindings()->Count(), 1);
    EXPECT_EQ(W->stun_server->Bindings()->Items(0)->Port(), port);
    box->close();
    ASSERT_TRUE(WaitFor([&] { return ErrorBox() == nullptr; }));
  }
}

TEST_F(WindowTest, PortInUseIsNotReportedAsStarted) {
  const lyn::test::TRawSocket holder;
  ASSERT_TRUE(holder.Bound());
  const int port = holder.Port();

  const int lines = Log().size();
  W->txtPort->setText(QString::number(port));
  W->btnStart->click();
  EXPECT_FALSE(W->stun_server->Active());
  const QStringList log = Log();
  ASSERT_EQ(log.size(), lines + 1);
  EXPECT_EQ(log.last(),
            QString("#exception: Could not start the server on 127.0.0.1:%1: Could not bind "
                    "socket. Address already in use")
                .arg(port));
}

// lynstun opens the window by starting the window program in its place, so only the window's
// process loads Qt (the headless tests check that lynstun does not).
TEST(WindowProgram, LynstunBecomesTheWindowProgram) {
  lyn::test::TProgramOptions options;
  options.InheritEnvironment = false;
  options.Environment = {"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
    options.Environment.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  options.Discard = true;
  lyn::test::TProgram program(LYNSTUN_PROGRAM, {}, options);
  ASSERT_TRUE(program.Started());
  const pid_t pid = program.Pid();

  const auto read = [pid](const char* aFile) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + aFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const bool opened = lyn::test::PollUntil(
      [&] {
        return read("comm") == "lynstun-window\n" &&
               read("maps").find("libQt6Widgets") != std::string::npos;
      },
      std::chrono::seconds(10));
  const std::string comm = read("comm");
  program.Signal(SIGTERM);
  program.Wait(std::chrono::seconds(10));
  EXPECT_TRUE(opened) << comm;
}
