// The login dialog: the QR tab's code attempts and status poll, the phone
// tab's code countdown and checks, and answers that come too late.

#include "dialogs_env.h"
#include "extensions/dialog_utils.h"
#include "models/user_model.h"
#include "pages/login/login_page.h"
#include "pages/login/phone_login_page.h"
#include "pages/login/qr_code_image.h"
#include "pages/login/qr_login_page.h"

using namespace dialogs_test;

namespace {

const std::string kQrPath = "/api/ucenter/login/qrCode";
const std::string kStatusPath = "/api/ucenter/login/qrCodeStatus";
const std::string kLoginPath = "/api/ucenter/users/login";
const std::string kSmsPath = "/api/ucenter/code/sendsms";

// Number of requests the fake API recorded at a path over the whole test.
size_t count(const std::string& path) {
  return svc::apiRequests(path).size();
}

// The fake records the request body as a JSON string, so it is parsed for a structural comparison.
json body(const json& record) {
  return json::parse(record["body"].get<std::string>());
}

// Sets up one user, id 7 with a token, and a next QR code, QR-1, that maps to user 7 once
// confirmed. There are no QR statuses yet, one phone with its valid code for user 7, and no forced
// answers. The looped cases call this again after resetFakes clears everything.
void arrangeFake() {
  svc::setState({{"users", {{{"id", 7}, {"token", "tok-7"}}}},
                 {"next_qr", "QR-1"},
                 {"qr_status", json::object()},
                 {"qr_users", {{"QR-1", 7}}},
                 {"sms_codes", {{"13800138000", {{"code", "123456"}, {"uid", 7}}}}},
                 {"envelopes", json::object()}});
}

}  // namespace

class LoginDialogTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    arrangeFake();
  }
  // Opens the dialog (its task runs until the dialog closes).
  LoginPage* open() {
    // LoginPage::open returns a task that finishes only when the dialog closes. It is kept in
    // running for the test's life, and current() gives the page it showed.
    running.emplace_back(LoginPage::open());
    return LoginPage::current();
  }
  bool isOpen() const { return SafeDialogHost::instance()->isOpen("dialog_loginPage"); }
  std::vector<QCoro::Task<>> running;
};

TEST_F(LoginDialogTest, ConfirmedQrCodeLogsInOnceAndClosesTheDialog) {
  LoginPage* login = open();
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(openDialogs(), std::vector<QString>{"dialog_loginPage"});
  EXPECT_EQ(login->selectedTab(), 0);
  QRLoginPage* qr = login->qrPage();
  // The code arrives asynchronously. The content embeds the fake's code as id=QR-1, and the image
  // source is drawn from that content.
  ASSERT_TRUE(spinUntil([&] { return qr->hasCode(); }));
  EXPECT_EQ(qr->qrContent(),
            "https://www.lirra.test/lirra/download.html?pageName=login_pc&pt=4&id=QR-1");
  EXPECT_EQ(qr->qrSource(), QrCodeImage::source(qr->qrContent()));
  EXPECT_TRUE(qr->isPolling());

  // Waiting, then scanned: the poll goes on, one query per 2 s.
  svc::setState({{"qr_status", {{"QR-1", 0}}}});
  testClock().advance(2000);
  ASSERT_TRUE(spinUntil([] { return count(kStatusPath) == 1; }));
  svc::setState({{"qr_status", {{"QR-1", 1}}}});
  testClock().advance(2000);
  ASSERT_TRUE(spinUntil([] { return count(kStatusPath) == 2; }));
  EXPECT_TRUE(qr->isPolling());
  EXPECT_FALSE(qr->expired());

  // Confirmed, and two queries under way before either answer arrives.
  svc::setState({{"qr_status", {{"QR-1", 3}}}});
  // Two 2 s steps with no spinning in between put two queries under way, and both answer 3. The
  // page must log in only once, so the totals are four status queries and one login.
  testClock().advance(2000);
  testClock().advance(2000);
  ASSERT_TRUE(spinUntil([&] { return !isOpen(); }));
  ASSERT_TRUE(spinUntil([] { return count(kStatusPath) == 4; }));
  EXPECT_EQ(count(kLoginPath), 1u) << "one login for two answers 3";
  // The QR login sends authType 10 with the code; the phone login further down sends authType 1
  // with mobile and verifyCode.
  EXPECT_EQ(body(svc::apiRequests(kLoginPath)[0]), json({{"authType", 10}, {"qrCode", "QR-1"}}));
  ASSERT_TRUE(spinUntil([] { return Store::userModel->isLogin(); }));
  EXPECT_EQ(Store::userModel->userId(), 7);
  EXPECT_EQ(count(kQrPath), 1u);
}

TEST_F(LoginDialogTest, ARefusedQrLoginStillClosesTheDialog) {
  // qr_users is emptied, so the confirmed code maps to no user and the login is refused. Status 3
  // from the start means the first poll already confirms.
  svc::setState({{"qr_users", json::object()}, {"qr_status", {{"QR-1", 3}}}});
  QRLoginPage* qr = open()->qrPage();
  ASSERT_TRUE(spinUntil([&] { return qr->hasCode(); }));
  testClock().advance(2000);
  ASSERT_TRUE(spinUntil([&] { return !isOpen(); }));
  EXPECT_EQ(count(kLoginPath), 1u);
  EXPECT_FALSE(Store::userModel->isLogin());
}

TEST_F(LoginDialogTest, FiveEmptyCodesShowTheRefreshViewAndRefreshGivesFiveMore) {
  // Every code request answers success with an empty code, which counts as a failed attempt.
  svc::setState({{"envelopes",
                  {{"ucenter/login/qrCode",
                    {{"code", 200}, {"msg", "success"}, {"data", {{"qrCode", ""}}}}}}}});
  QRLoginPage* qr = open()->qrPage();
  ASSERT_TRUE(spinUntil([&] { return qr->expired(); }));
  // Five empty codes end the attempts and show the refresh view. Each refresh click allows five
  // more, 10 requests in all. Once real codes are back, request 11 succeeds and the attempt
  // counter returns to 0.
  EXPECT_EQ(count(kQrPath), 5u) << "no sixth request";
  EXPECT_FALSE(qr->isPolling());

  qr->refreshClicked();
  ASSERT_TRUE(spinUntil([&] { return count(kQrPath) == 10 && qr->expired(); }));

  svc::setState({{"envelopes", json::object()}});
  qr->refreshClicked();
  EXPECT_FALSE(qr->expired()) << "the refresh view goes at the click";
  ASSERT_TRUE(spinUntil([&] { return qr->hasCode() && qr->isPolling(); }));
  EXPECT_EQ(count(kQrPath), 11u);
  EXPECT_EQ(qr->attempts(), 0);
}

TEST_F(LoginDialogTest, ExpiredOrFailedStatusShowsTheRefreshViewAndStopsPolling) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Three ways a status query can fail: status 2 from the fake, an HTTP 500 from the transport,
  // and a service envelope with code 500. Each must stop polling in the same way.
  const std::vector<Case> cases = {
      {"status 2",
       [] {
         svc::setState({{"qr_status", {{"QR-1", 2}}}});
       }},
      {"HTTP 500",
       [] {
         svc::env().api->setFault(
             json::parse(R"({"path": "/api/ucenter/login/qrCodeStatus", "status": 500})"));
       }},
      {"refusal",
       [] {
         svc::setState({{"envelopes",
                         {{"ucenter/login/qrCodeStatus", {{"code", 500}, {"msg", "服务繁忙"}}}}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's fault and state, so arrangeFake has to run again.
    svc::resetFakes();
    arrangeFake();
    c.arrange();
    QRLoginPage* qr = open()->qrPage();
    ASSERT_TRUE(spinUntil([&] { return qr->hasCode(); }));
    testClock().advance(2000);
    ASSERT_TRUE(spinUntil([&] { return qr->expired(); }));
    EXPECT_FALSE(qr->isPolling());
    const size_t asked = count(kStatusPath);
    // 10 s is five poll periods, so a live poll would have added queries.
    testClock().advance(10000);
    QCoreApplication::processEvents();
    EXPECT_EQ(count(kStatusPath), asked) << "no queries after the refresh view";
    EXPECT_EQ(count(kLoginPath), 0u);
    EXPECT_TRUE(isOpen()) << "the dialog stays";
    // Closing lets the next case open a fresh dialog.
    LoginPage::current()->close();
    ASSERT_TRUE(spinUntil([&] { return !isOpen(); }));
  }
}

TEST_F(LoginDialogTest, SwitchingTabsDropsThePageTimersAndTexts) {
  LoginPage* login = open();
  // A QPointer, because selecting the phone tab deletes the QR page, and a plain pointer could not
  // show that.
  QPointer<QRLoginPage> qr = login->qrPage();
  ASSERT_TRUE(spinUntil([&] { return qr->hasCode(); }));
  login->selectTab(1);
  EXPECT_TRUE(qr.isNull()) << "the QR page is gone with its poll";
  testClock().advance(10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(count(kStatusPath), 0u);

  PhoneLoginPage* phone = login->phonePage();
  ASSERT_NE(phone, nullptr);
  phone->setPhone("13800138000");
  phone->sendCode();
  ASSERT_TRUE(spinUntil([&] { return phone->isCounting(); }));
  testClock().advance(3000);
  // The countdown starts at 60, and three 1 s ticks leave 57.
  EXPECT_EQ(phone->countdown(), 57);

  login->selectTab(0);
  ASSERT_TRUE(spinUntil([&] { return login->qrPage() && login->qrPage()->hasCode(); }));
  EXPECT_EQ(count(kQrPath), 2u) << "the QR tab asks for a new code";
  login->selectTab(1);
  // Coming back makes a new phone page, so the typed phone and the countdown do not survive the
  // tab switch.
  EXPECT_EQ(login->phonePage()->phone(), "");
  EXPECT_EQ(login->phonePage()->countdown(), 60);
  EXPECT_FALSE(login->phonePage()->isCounting());
  EXPECT_EQ(login->phonePage()->sendLabel(), "获取验证码");
}

TEST_F(LoginDialogTest, InputsKeepOnlyDigitsUpToTheirLength) {
  struct Row {
    const char *typed, *phone, *code;
  };
  // The phone keeps ASCII digits up to 11 and the code up to 6, both from the same typed text. For
  // example, "+86 138-0013" keeps 861380013 as the phone and its first six digits, 861380, as the
  // code. Full-width digits are not kept at all.
  const Row rows[] = {
      {"13800138000", "13800138000", "138001"},
      {"1380013800099", "13800138000", "138001"},
      {"1a3b8c", "138", "138"},
      {"+86 138-0013", "861380013", "861380"},
      {"abc", "", ""},
      {"１３８", "", ""},
  };
  // One page serves all rows, since each setter replaces the earlier text and does not append to
  // it.
  PhoneLoginPage page;
  for (const Row& r : rows) {
    page.setPhone(QString::fromUtf8(r.typed));
    page.setCode(QString::fromUtf8(r.typed));
    EXPECT_EQ(page.phone(), QString::fromUtf8(r.phone)) << r.typed;
    EXPECT_EQ(page.code(), QString::fromUtf8(r.code)) << r.typed;
  }
}

TEST_F(LoginDialogTest, SendControlCountsDownAndIgnoresClicksUntilIdleAgain) {
  LoginPage* login = open();
  login->selectTab(1);
  PhoneLoginPage* phone = login->phonePage();

  phone->sendCode();
  // An empty phone stops at a toast before any request is made.
  EXPECT_EQ(toastText(), "手机号码不能为空");
  EXPECT_EQ(count(kSmsPath), 0u);

  phone->setPhone("1380");
  phone->sendCode();
  phone->sendCode();  // while the first request waits
  EXPECT_TRUE(phone->sending());
  ASSERT_TRUE(spinUntil([&] { return phone->isCounting(); }));
  EXPECT_EQ(phone->sendLabel(), "获取验证码") << "60 until the first tick";
  phone->sendCode();  // after the send, before the first tick
  QCoreApplication::processEvents();
  EXPECT_EQ(count(kSmsPath), 1u) << "only the first click sent a code";
  const json sms = svc::apiRequests(kSmsPath)[0];
  EXPECT_EQ(sms["query"]["mobile"], "1380") << "any non-empty phone text is sent";
  EXPECT_EQ(sms["query"]["type"], "1");

  std::vector<QString> labels;
  // Sixty 1 s ticks: the label shows the seconds left, 59 after the first tick and 1 at index 58,
  // and the idle label after the 60th. A click at every tick but the last must send nothing while
  // the countdown runs.
  for (int i = 0; i < 60; ++i) {
    testClock().advance(1000);
    labels.push_back(phone->sendLabel());
    // No click after the last tick, so the click below is the first one on an idle control.
    if (i < 59) phone->sendCode();
  }
  EXPECT_EQ(labels.front(), "重新发送（59）秒");
  EXPECT_EQ(labels[58], "重新发送（1）秒");
  EXPECT_EQ(labels.back(), "获取验证码");
  EXPECT_FALSE(phone->isCounting());
  QCoreApplication::processEvents();
  EXPECT_EQ(count(kSmsPath), 1u);

  phone->sendCode();
  ASSERT_TRUE(spinUntil([&] { return phone->isCounting(); }));
  EXPECT_EQ(count(kSmsPath), 2u) << "idle again: a click sends";
}

TEST_F(LoginDialogTest, FailedSendShowsItsToastAndStartsNoCountdown) {
  struct Case {
    const char* name;
    json envelope;
    const char* toast;
  };
  // A refusal shows the service's message, or a fixed fallback text when that message is empty.
  const std::vector<Case> cases = {
      {"server message", {{"code", 500}, {"msg", "发送太频繁"}}, "发送太频繁"},
      {"no message", {{"code", 500}, {"msg", ""}}, "验证码发送失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::setState({{"envelopes", {{"ucenter/code/sendsms", c.envelope}}}});
    // A page on its own, outside any dialog, is enough for the send path and its toast.
    PhoneLoginPage phone;
    phone.setPhone("13800138000");
    phone.sendCode();
    ASSERT_TRUE(spinUntil([&] { return !phone.sending(); }));
    EXPECT_EQ(toastText(), QString::fromUtf8(c.toast));
    EXPECT_FALSE(phone.isCounting());
    EXPECT_EQ(phone.sendLabel(), "获取验证码");
  }
}

TEST_F(LoginDialogTest, PhoneLoginChecksInOrderThenLogsIn) {
  struct Row {
    const char *phone, *code;
    bool agree;
    const char* toast;
  };
  // The checks run phone, then code, then agreement. A 10-digit phone fails first even with a
  // right code and the agreement, and a 5-digit code fails before the agreement is looked at.
  const Row rows[] = {
      {"1380013800", "12345", false, "请输入正确的手机号"},
      {"1380013800", "123456", true, "请输入正确的手机号"},
      {"13800138000", "12345", false, "请输入正确的验证码"},
      {"13800138000", "123456", false, "请阅读并同意相关用户协议"},
  };
  LoginPage* login = open();
  login->selectTab(1);
  PhoneLoginPage* phone = login->phonePage();
  for (const Row& r : rows) {
    // Clears the last toast so each row reads its own.
    Toast::cancel();
    phone->setPhone(r.phone);
    phone->setCode(r.code);
    // The agreement carries over between rows, so it is toggled only when it differs.
    if (phone->agreement() != r.agree) phone->toggleAgreement();
    phone->login();
    EXPECT_EQ(toastText(), QString::fromUtf8(r.toast))
        << r.phone << " " << r.code << " " << r.agree;
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(count(kLoginPath), 0u);

  // A refused code: the server's message, the dialog stays with the texts.
  phone->setCode("654321");
  phone->toggleAgreement();
  phone->login();
  ASSERT_TRUE(spinUntil([] { return toastText() == "登录已失效"; }));
  EXPECT_TRUE(isOpen());
  EXPECT_EQ(phone->phone(), "13800138000");
  EXPECT_EQ(phone->code(), "654321");

  phone->setCode("123456");
  phone->login();
  phone->login();  // a second click while the first waits
  ASSERT_TRUE(spinUntil([&] { return !isOpen(); }));
  // Two in all: the refused login and one of the two clicks, since the click made while waiting
  // sent nothing.
  EXPECT_EQ(count(kLoginPath), 2u);
  EXPECT_EQ(body(svc::apiRequests(kLoginPath)[1]),
            json({{"authType", 1}, {"mobile", "13800138000"}, {"verifyCode", "123456"}}));
  ASSERT_TRUE(spinUntil([] { return Store::userModel->isLogin(); }));
}

TEST_F(LoginDialogTest, AnswerForAnEarlierDialogChangesNothingInTheNextOne) {
  LoginPage* first = open();
  first->selectTab(1);
  PhoneLoginPage* phone = first->phonePage();
  svc::env().api->setFault(
      json::parse(R"({"path": "/api/ucenter/users/login", "stall_ms": 400, "times": 1})"));
  phone->setPhone("13800138000");
  phone->setCode("654321");
  phone->toggleAgreement();
  phone->login();
  ASSERT_TRUE(spinUntil([] { return count(kLoginPath) == 1; }));
  first->close();
  ASSERT_TRUE(spinUntil([&] { return !isOpen(); }));

  LoginPage* second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(isOpen());
  // The refusal of the first dialog's login reaches the service client
  // (it records the failed login) but neither toasts nor closes anything.
  ASSERT_TRUE(spinUntil([] {
    for (const auto& r : svc::logRecords())
      if (r.get<std::string>().find("ACT:LIR_LOGIN|") != std::string::npos) return true;
    return false;
  }));
  QCoreApplication::processEvents();
  EXPECT_EQ(toastText(), "");
  EXPECT_TRUE(isOpen());
  EXPECT_EQ(LoginPage::current(), second);
}

TEST_F(LoginDialogTest, OneDialogAtATimeAndTheAccountWaitsForIt) {
  // Hooks the login dialog into the user model so isLoginAndLogin can open it and wait for it.
  LoginPage::installLoginDialog(Store::userModel);
  std::optional<bool> answered;
  auto ask = [&]() -> QCoro::Task<> { answered = co_await Store::userModel->isLoginAndLogin(); };
  auto task = ask();
  ASSERT_TRUE(isOpen());
  LoginPage* login = LoginPage::current();
  auto again = LoginPage::open();
  EXPECT_EQ(openDialogs().size(), 1u) << "a second open shows nothing";
  EXPECT_EQ(LoginPage::current(), login);
  EXPECT_FALSE(answered.has_value()) << "waits until the dialog closes";
  login->close();
  ASSERT_TRUE(spinUntil([&] { return answered.has_value(); }));
  EXPECT_FALSE(*answered);
  // Unhooks the dialog so later tests do not open it.
  Store::userModel->setLoginDialog({});
}
