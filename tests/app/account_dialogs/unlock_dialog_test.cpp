// The unlock dialogs: which one opens for a song, the one-at-a-time rule,
// the time-over dialog when the free time runs out, and the unlock QR
// dialog's code, polls and closing.

#include "data/song.h"
#include "data/song_pay_info.h"
#include "dialogs_env.h"
#include "extensions/dialog_utils.h"
#include "models/ad/dialog_manage.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/dialog_control_model.h"
#include "models/user_model.h"
#include "pages/dialog/qr_free_time_model.h"
#include "utils/build_settings.h"
#include "utils/encrypt.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "extensions/toast.h"
#include "pages/login/qr_code_image.h"
#include "pages/page_view_types.h"
#include "widget/common_widget.h"
#include "widget/widget_types.h"

using namespace dialogs_test;

namespace {

constexpr const char* kUnlockRoute = "dialog_common_model_dialog";
const std::string kConfigPath = "/api/service/advert/config";
const std::string kExtendPath = "/api/popup/extend/info";
const std::string kSignPath = "/api/advert/sign/pc";

// Counts the requests the fake service recorded for one API path since its last reset.
size_t requests(const std::string& path) {
  return svc::apiRequests(path).size();
}

// The unlock dialog's model while it is open, else null.
QrFreeTimeModel* openUnlockDialog() {
  // Each open dialog is a map with a name and its properties. The first dialog with the unlock
  // route gives its model object, cast to QrFreeTimeModel.
  for (const QVariant& d : SafeDialogHost::instance()->dialogs()) {
    const QVariantMap m = d.toMap();
    if (m.value("name").toString() != kUnlockRoute) continue;
    return qobject_cast<QrFreeTimeModel*>(
        m.value("properties").toMap().value("model").value<QObject*>());
  }
  return nullptr;
}

// An album song is marked only by feeType.lirraAlbum being "1". Any other song keeps the default
// pay info.
std::shared_ptr<Song> song(qint64 id, bool albumSong) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("歌%1").arg(id);
  if (albumSong) {
    FeeType fee;
    fee.lirraAlbum = QStringLiteral("1");
    s->payInfo->feeType = fee;
  }
  return s;
}

// Depth-first and pre-order: the item itself is checked before its children, and the first match
// found is returned.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findItem(child, name)) return hit;
  return nullptr;
}

class UnlockDialogTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    // A continue entity cached by an earlier test would spare a request and upset the counts of
    // the extension path, so each test starts with the cache empty.
    DialogManage::clearContinueCache();
    // The fake service state: no free seconds left, a string sign, and an extension answer with a
    // text btn2. Tests that need other answers overwrite single keys with their own setState.
    svc::setState({{"advert_config", {{"mvMusicFreeCount", 0}, {"openFreePlaySign", 1}}},
                   {"advert_sign", "sign-0001"},
                   {"popup_extend", {{"popId", 3}, {"btn2", "看视频"}, {"pic", nullptr}}}});
    freePlay = std::make_unique<ZelAdFreePlayModel>();
    // The model is published through the global Store pointer. TearDown clears that pointer before
    // resetting the model, so no code is left reading a deleted model.
    Store::zelAdFreePlayModel = freePlay.get();
    // As Store::init connects it.
    QObject::connect(freePlay.get(), &ZelAdFreePlayModel::timeOverCheck, &control,
                     &DialogManage::showTimeOver);
  }
  void TearDown() override {
    // The base fixture is torn down first, while the free-play model and its Store pointer are
    // still alive.
    DialogsTest::TearDown();
    Store::zelAdFreePlayModel = nullptr;
    freePlay.reset();
  }
  // Opens the unlock QR dialog and waits for its code.
  QrFreeTimeModel* openWithCode(FreeTimeType kind) {
    // EXPECT rather than ASSERT is used here because gtest's ASSERT macros return void and cannot
    // be used in a function that returns a pointer. A failure still makes the helper return null,
    // and callers assert on that.
    EXPECT_TRUE(QrFreeTimeModel::open(kind));
    QrFreeTimeModel* m = openUnlockDialog();
    EXPECT_NE(m, nullptr);
    if (!m) return nullptr;
    // The wait ends on Succeed or Failed. A dialog whose code never arrives fails the spin instead
    // of hanging the test.
    EXPECT_TRUE(spinUntil([m] { return m->loaderState() != LoaderState::Loading; }));
    return m;
  }
  std::unique_ptr<ZelAdFreePlayModel> freePlay;
  DialogControlModel control;
};

}  // namespace

TEST_F(UnlockDialogTest, TheDialogChosenForASongByPreviewMembershipAndAlbum) {
  struct Row {
    bool listen, member, album;
    int kind;  // -1: no unlock dialog
    bool albumNotice;
  };
  // Each row is preview, member, album, then the expected dialog kind and whether the album notice
  // shows. For example, a non-member with no preview and no album expects the noListen dialog and
  // no notice. A member never gets an unlock dialog.
  const Row rows[] = {
      {true, false, false, int(FreeTimeType::listen), false},
      {true, true, false, -1, false},
      {true, false, true, int(FreeTimeType::listen), false},
      {false, false, true, -1, true},
      {false, true, true, -1, true},
      {false, false, false, int(FreeTimeType::noListen), false},
      {false, true, false, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "listen " << r.listen << " member " << r.member << " album " << r.album);
    if (r.member)
      logIn(AppClock::nowMs() + 86400000);
    else
      Store::userModel->setUserForTesting(User{});
    ASSERT_EQ(Store::userModel->isPaidVip(), r.member);
    // A notice left over from the previous row must not count for this one.
    Toast::cancel();
    control.unlockPay3Music(song(1, r.album), r.listen);
    QrFreeTimeModel* m = openUnlockDialog();
    // With no dialog open the kind reads as -1, matching the rows' marker for no unlock dialog.
    EXPECT_EQ(m ? m->kindIndex() : -1, r.kind);
    if (m) {
      EXPECT_EQ(m->title(), "扫码看视频畅听会员曲库");
    }
    const bool notice = Toast::instance()->showing() &&
                        Toast::instance()->customView() == DialogControlModel::albumNoticeView();
    EXPECT_EQ(notice, r.albumNotice);
    if (r.albumNotice) {
      EXPECT_FALSE(Toast::instance()->modal());
      EXPECT_EQ(Toast::instance()->gravity(), 1);
      // After 3000 ms on the test clock the toast text must be empty.
      testClock().advance(3000);
      EXPECT_TRUE(toastText().isEmpty()) << "the notice shows for 3 seconds";
    }
    if (m) SafeDialogHost::instance()->close(kUnlockRoute);
    // The next row is only run once this dialog is gone. An open dialog would make the next
    // request drop, as the one-at-a-time test shows.
    ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  }
}

// The album notice in the home frame's toast view: a tap on its box takes it
// away at once, and the caller's wait still ends when the 3 seconds are up.
TEST_F(UnlockDialogTest, TheAlbumNoticeGoesOnATapAndItsWaitEndsAfterThreeSeconds) {
  QQmlEngine engine;
  // The ToastView reads these two context properties, so they are set before the component is
  // created.
  engine.rootContext()->setContextProperty("toast", Toast::instance());
  engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
  QQmlComponent c(&engine);
  c.setData(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window { width: 1046; height: 670; ToastView { anchors.fill: parent } }
  )",
            QUrl("qrc:/lirra/tests/Scene.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(window) << c.errorString().toStdString();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

  bool done = false;
  // The coroutine sets done only after lirraAlbumInterceptDialog's awaitable completes. Keeping
  // its task alive in a variable keeps that wait running.
  auto wait = [&]() -> QCoro::Task<> {
    co_await control.lirraAlbumInterceptDialog();
    done = true;
  };
  [[maybe_unused]] auto task = wait();
  QQuickItem* box = nullptr;
  // The box must be visible and laid out with a width before its centre can be mapped and clicked.
  ASSERT_TRUE(spinUntil([&] {
    box = findItem(window->contentItem(), "albumNotice");
    return box && box->isVisible() && box->width() > 0;
  }));
  EXPECT_TRUE(toastText().isEmpty()) << "the notice is its own view, not a message";
  // Centred: the box sits in the middle of the window (20 above the centre).
  const QPointF mid = box->mapToScene(QPointF(box->width() / 2, box->height() / 2));
  // The window is 1046 by 670, so its centre is (523, 335). The box's centre is expected at y 315.
  EXPECT_NEAR(mid.x(), 523, 1);
  EXPECT_NEAR(mid.y(), 335 - 20, 1);
  // 0xCC is an alpha of 204 out of 255.
  EXPECT_EQ(box->property("color").value<QColor>().alpha(), 0xCC);

  QTest::mouseClick(window.get(), Qt::LeftButton, {}, mid.toPoint());
  EXPECT_TRUE(spinUntil([] { return !Toast::instance()->showing(); })) << "a tap dismisses it";
  // The tap dismissed the toast but did not end the wait.
  EXPECT_FALSE(done);
  // 2999 ms is one millisecond short, and the wait is still pending. One more millisecond reaches
  // 3000 and ends it.
  testClock().advance(2999);
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  testClock().advance(1);
  EXPECT_TRUE(spinUntil([&] { return done; })) << "the wait ends when the 3 seconds are up";
}

TEST_F(UnlockDialogTest, ASecondRequestWhileOneIsOnTopIsDropped) {
  // The first request opens a listen dialog because it has a preview.
  control.unlockPay3Music(song(1, false), true);  // a play with a preview
  ASSERT_NE(openUnlockDialog(), nullptr);
  control.unlockPay3Music(song(1, false), true);  // a seek outside the preview
  control.unlockPay3Music(song(2, false), false);
  // Both later requests are dropped, not queued, while the first dialog is open.
  EXPECT_EQ(openDialogs(), std::vector<QString>{kUnlockRoute}) << "one dialog, nothing queued";
  EXPECT_EQ(openUnlockDialog()->kind(), FreeTimeType::listen);

  // Once it is closed the next request opens again.
  SafeDialogHost::instance()->close(kUnlockRoute);
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  control.unlockPay3Music(song(2, false), false);
  ASSERT_NE(openUnlockDialog(), nullptr);
  // The request after the close opens with its own kind, noListen, because it has no preview.
  EXPECT_EQ(openUnlockDialog()->kind(), FreeTimeType::noListen);
}

TEST_F(UnlockDialogTest, NoHomeBodyOpensNothing) {
  // Without a home body item, neither a direct open nor a song request shows a dialog.
  GlobalConfig::setHomeBodyItem(nullptr);
  EXPECT_FALSE(QrFreeTimeModel::open(FreeTimeType::runOutOfTime));
  control.unlockPay3Music(song(1, false), true);
  EXPECT_TRUE(openDialogs().empty());
}

TEST_F(UnlockDialogTest, FreeTimeRunningOutOpensOneTimeOverDialogServedFromTheCache) {
  // 25 free seconds. After 5000 ms, 20 remain, and the continue entity for entry 17 is fetched
  // ahead.
  svc::setState({{"advert_config", {{"mvMusicFreeCount", 25}, {"openFreePlaySign", 1}}}});
  ASSERT_TRUE(syncAwait(freePlay->doRequestConfig()));
  testClock().advance(5000);  // 20 seconds left: the entity is fetched ahead
  ASSERT_TRUE(spinUntil([] { return DialogManage::hasCachedEntity(17); }));
  ASSERT_EQ(requests(kExtendPath), 1u);
  // The query of the first recorded request to the extension path.
  const json q = svc::apiRequests(kExtendPath)[0]["query"];
  EXPECT_EQ(q.value("entry", ""), "17");
  EXPECT_EQ(q.value("auto", ""), "0");
  EXPECT_TRUE(openDialogs().empty()) << "nothing opens before the time is out";

  // Another 20000 ms uses up the 25 seconds, and the time-over dialog opens.
  testClock().advance(20000);
  ASSERT_TRUE(spinUntil([] { return openUnlockDialog() != nullptr; }));
  EXPECT_EQ(openUnlockDialog()->kind(), FreeTimeType::runOutOfTime);
  EXPECT_EQ(openUnlockDialog()->title(), "扫码继续畅听会员曲库");
  EXPECT_EQ(openUnlockDialog()->getSubTitle(), "免费时长已用尽");
  // Still one request: the cached entity is reused, not fetched again.
  EXPECT_EQ(requests(kExtendPath), 1u) << "the run-out within 30 s uses the cached entity";

  // A further 60 s passes without a second time-over dialog joining the first.
  testClock().advance(60000);
  QCoreApplication::processEvents();
  EXPECT_EQ(openDialogs(), std::vector<QString>{kUnlockRoute}) << "exactly one time-over dialog";
}

TEST_F(UnlockDialogTest, AMalformedOrFailedExtensionAnswerStillOpensTheDialog) {
  const json answers[] = {
      {{"btn2", 5}},                                     // btn2 not a text
      {{"title", "x"}},                                  // btn2 missing
      {{"btn2", "看视频"}, {"popId", "three"}},          // popId not an integer
      {{"envelope", {{"code", 500}, {"msg", "busy"}}}},  // refused
  };
  // Each answer is tried with an empty cache and fresh fakes, so the request count starts at zero
  // for each answer.
  for (const json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    DialogManage::clearContinueCache();
    svc::resetFakes();
    svc::setState({{"popup_extend", answer}});
    // showTimeOver(0) makes the first extension request. The dialog opens even though the answer
    // gives no entity.
    DialogManage::showTimeOver(0);
    ASSERT_TRUE(spinUntil([] { return openUnlockDialog() != nullptr; }));
    EXPECT_EQ(openUnlockDialog()->kind(), FreeTimeType::runOutOfTime);
    // Because the empty entity was not cached, asking for entry 17 makes a second request and
    // returns an empty entity again.
    EXPECT_TRUE(syncAwait(DialogManage::getContinueEntity(17)).isEmpty());
    EXPECT_EQ(requests(kExtendPath), 2u) << "an empty entity is not cached";
    SafeDialogHost::instance()->close(kUnlockRoute);
    ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  }
}

TEST_F(UnlockDialogTest, MembersGetNoTimeOverDialog) {
  logIn(AppClock::nowMs() + 86400000);
  // A paid member makes no request and opens no dialog, whether showTimeOver gets 20 or 0.
  DialogManage::showTimeOver(20);
  DialogManage::showTimeOver(0);
  // With nothing to wait for, the events are pumped a fixed 20 times to let any queued work run
  // before the absence is checked.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(openDialogs().empty());
  EXPECT_EQ(requests(kExtendPath), 0u);
}

TEST_F(UnlockDialogTest, TheCodeIsTheSignEncryptedWithTheKeyOfTheSettings) {
  // Only the sign changes. The free count stays at 0, which keeps the kind freeTime.
  svc::setState({{"advert_sign", "SIG-42"}});
  QrFreeTimeModel* m = openWithCode(FreeTimeType::freeTime);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind(), FreeTimeType::freeTime) << "no free time left";
  EXPECT_EQ(m->title(), "看视频解锁会员曲库");
  EXPECT_EQ(m->getSubTitle(), "");
  ASSERT_EQ(m->loaderState(), LoaderState::Succeed);
  // The test settings carry their own key and IV (not the shipped ones):
  // the code decrypts with them.
  EXPECT_EQ(syncAwait(Encrypt::aesDecrypt(m->qrText())), R"({"type":"freeTime","sign":"SIG-42"})");
  EXPECT_EQ(m->qrText(), syncAwait(Encrypt::aesEncrypt(R"({"type":"freeTime","sign":"SIG-42"})")));
  EXPECT_TRUE(m->qrSource().startsWith("image://lirraqr/"));
  EXPECT_TRUE(m->isPolling());
}

TEST_F(UnlockDialogTest, WithoutTheAesSettingTheDialogShowsItsRefreshView) {
  // The same settings without crypto/aesKey.
  const QString original = BuildSettings::filePath();
  // The scoped block destroys both QSettings objects, which writes the copy to disk before reload
  // reads it.
  QTemporaryDir dir;
  const QString copy = dir.filePath("settings.ini");
  {
    QSettings from(original, QSettings::IniFormat);
    QSettings to(copy, QSettings::IniFormat);
    for (const QString& k : from.allKeys())
      if (k != "crypto/aesKey") to.setValue(k, from.value(k));
  }
  const QByteArray before = qgetenv("LIRRA_SETTINGS");
  // Changing LIRRA_SETTINGS does nothing until BuildSettings::reload.
  qputenv("LIRRA_SETTINGS", copy.toLocal8Bit());
  BuildSettings::reload();
  ASSERT_FALSE(BuildSettings::contains("crypto/aesKey"));
  ASSERT_TRUE(BuildSettings::contains("crypto/aesIv"));
  QrFreeTimeModel* m = openWithCode(FreeTimeType::noListen);
  // The variable and the settings are restored before any assertion can return early, so later
  // tests get the full settings back.
  qputenv("LIRRA_SETTINGS", before);
  BuildSettings::reload();
  ASSERT_NE(m, nullptr);
  // A missing key ends in Failed, with no code and no polling, rather than staying in Loading.
  EXPECT_EQ(m->loaderState(), LoaderState::Failed) << "not loading for ever";
  EXPECT_FALSE(m->hasQr());
  EXPECT_FALSE(m->isPolling());
}

TEST_F(UnlockDialogTest, NoSignShowsTheRefreshViewAndRefreshFetchesANewCode) {
  // The sign answer is an object rather than a text, so no sign is read.
  svc::setState({{"advert_sign", {{"other", 1}}}});
  QrFreeTimeModel* m = openWithCode(FreeTimeType::noListen);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->loaderState(), LoaderState::Failed);
  EXPECT_FALSE(m->hasQr());
  EXPECT_FALSE(m->isPolling());

  svc::setState({{"advert_sign", "SIG-2"}});
  // A refresh first asks the config path for new time, then fetches the code with the sign that is
  // now a text.
  m->refreshClicked();
  ASSERT_TRUE(spinUntil([m] { return m->loaderState() == LoaderState::Succeed; }));
  EXPECT_TRUE(m->hasQr());
  EXPECT_EQ(requests(kConfigPath), 1u) << "refresh first asks for new time";
}

TEST_F(UnlockDialogTest, PollsEveryThreeSecondsFromNineAndClosesWhenTimeIsGranted) {
  QrFreeTimeModel* m = openWithCode(FreeTimeType::runOutOfTime);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->loaderState(), LoaderState::Succeed);
  // Ticks come every 3 s. The ticks at 3 s and 6 s make no request, the tick at 9 s polls first,
  // and every tick after that polls.
  testClock().advance(6000);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(requests(kConfigPath), 0u) << "ticks 1 and 2 do not poll";
  testClock().advance(3000);
  ASSERT_TRUE(spinUntil([] { return requests(kConfigPath) == 1; })) << "first poll at 9 s";
  testClock().advance(3000);
  ASSERT_TRUE(spinUntil([] { return requests(kConfigPath) == 2; }));
  EXPECT_NE(openUnlockDialog(), nullptr);

  // The listener earned ten minutes on the phone.
  svc::setState({{"advert_config", {{"mvMusicFreeCount", 600}, {"openFreePlaySign", 1}}}});
  testClock().advance(3000);
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); })) << "the dialog closes itself";
  EXPECT_EQ(toastText(), "已解锁10分钟免费听歌时长");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // Three polls at 9, 12 and 15 s. Gaining time suppresses the extra ask that closing otherwise
  // makes.
  EXPECT_EQ(requests(kConfigPath), 3u) << "no extra ask on closing once time was gained";
}

TEST_F(UnlockDialogTest, WithoutTimeTwentyNinePollsThenTheCodeIsWithdrawn) {
  QrFreeTimeModel* m = openWithCode(FreeTimeType::runOutOfTime);
  ASSERT_NE(m, nullptr);
  // 30 ticks reach 90 s, and the ticks from the third to the thirtieth give 28 polls.
  for (int tick = 1; tick <= 30; ++tick) testClock().advance(3000);
  ASSERT_TRUE(spinUntil([] { return requests(kConfigPath) == 28; }));
  EXPECT_EQ(m->loaderState(), LoaderState::Succeed);
  // The 31st tick makes the 29th poll. After it the code is withdrawn: the state is Failed, there
  // is no QR, and polling stops.
  testClock().advance(3000);  // 93 s
  ASSERT_TRUE(spinUntil([] { return requests(kConfigPath) == 29; }));
  EXPECT_EQ(m->loaderState(), LoaderState::Failed);
  EXPECT_FALSE(m->hasQr());
  EXPECT_FALSE(m->isPolling());
  // 30 s more brings no poll after the withdrawal.
  testClock().advance(30000);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(requests(kConfigPath), 29u);

  // Closing without gained time asks once more.
  m->closeWidgetClicked();
  ASSERT_TRUE(spinUntil([] { return requests(kConfigPath) == 30; }));
  EXPECT_TRUE(openDialogs().empty());
}

TEST_F(UnlockDialogTest, WithTimeLeftTheOfferIsTheAvailableTimeKind) {
  svc::setState({{"advert_config", {{"mvMusicFreeCount", 300}, {"openFreePlaySign", 1}}}});
  ASSERT_TRUE(syncAwait(freePlay->doRequestConfig()));
  // The model is built directly rather than through open. With 300 seconds left, a freeTime
  // request becomes the availableTime kind, and 300 s shows as 05:00.
  QrFreeTimeModel m(FreeTimeType::freeTime);
  EXPECT_EQ(m.kind(), FreeTimeType::availableTime);
  EXPECT_EQ(m.title(), "看视频获得更多免费时长");
  EXPECT_EQ(m.getSubTitle(), "剩余时长：05:00 (仅限当前设备使用)");
}

// The unlock dialog's view with its code and its help bubble, then with its
// refresh view: every picture it names is bundled and loads, without QML
// warnings.
TEST_F(UnlockDialogTest, TheDialogViewShowsItsPicturesTheHelpBubbleAndTheRefreshPattern) {
  QrFreeTimeModel* m = openWithCode(FreeTimeType::noListen);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->hasQr());
  // As the home frame does before the dialogs load.
  registerPageViewTypes();
  registerWidgetTypes();
  QQmlEngine engine;
  // The QR images come from this provider's id. QQmlEngine takes ownership of the provider.
  engine.addImageProvider(QrCodeImage::kProviderId, new QrImageProvider());
  engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
  QStringList errors;
  // Every QML warning is collected so the test can check at its end that none was raised.
  QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& list) {
    for (const QQmlError& e : list) errors << e.toString();
  });
  // The root has the window's 1046 by 670 size. The views are declared after it, so they are
  // destroyed first.
  QQuickItem root;
  root.setSize(QSizeF(1046, 670));
  std::vector<std::unique_ptr<QQuickItem>> views;
  for (const char* url : {"qrc:/lirra/pages/dialog/QrFreeTimeDialog.qml",
                          "qrc:/lirra/pages/dialog/QrFreeTimeHelp.qml"}) {
    QQmlComponent c(&engine, QUrl(QString::fromLatin1(url)));
    ASSERT_TRUE(c.isReady()) << url << c.errorString().toStdString();
    // Both views get the same open model as their model property.
    QObject* o = c.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(m)}});
    ASSERT_TRUE(o) << url << c.errorString().toStdString();
    views.emplace_back(qobject_cast<QQuickItem*>(o));
    views.back()->setParentItem(&root);
  }
  const auto ready = [&](const char* name) {
    return spinUntil([&] {
      QQuickItem* i = findItem(&root, name);
      return i && i->property("status").toInt() == 1;  // Image.Ready
    });
  };
  // Each named Image must reach the Ready status, which shows its picture is bundled and loads.
  for (const char* name : {"titleBackground", "lockIcon", "qrImage", "qrLogo"})
    EXPECT_TRUE(ready(name)) << name;
  QQuickItem* bubble = findItem(&root, "helpBubble");
  ASSERT_TRUE(bubble);
  EXPECT_FALSE(bubble->isVisible());
  // The help bubble's visibility follows the model's help-shown flag.
  m->setHelpShown(true);
  EXPECT_TRUE(bubble->isVisible());
  EXPECT_DOUBLE_EQ(bubble->width(), 312);
  EXPECT_TRUE(ready("helpPicture"));
  // The bubble lies beside the dialog, its arrow towards it.
  const QPointF left = bubble->mapToItem(&root, QPointF(0, 0));
  // With integer division: 523 is half the width, 156 is half of 313, plus an 8 gap, so the left
  // edge is at 687.
  EXPECT_NEAR(left.x(), 1046 / 2 + 313 / 2 + 8, 1);

  m->setHelpShown(false);
  // The refresh pattern's source is the QR image of a fixed text of 27 letters.
  EXPECT_EQ(QrFreeTimeModel::placeholderQrSource(),
            QrCodeImage::source(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaa")));
  EXPECT_TRUE(ready("placeholderQr"));
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

// The lock picture belongs to the reason a song cannot be played: it stands
// after that subtitle, and no other kind shows it.
TEST_F(UnlockDialogTest, TheLockStandsAfterTheNoListenSubtitleOnly) {
  registerPageViewTypes();
  registerWidgetTypes();
  QQmlEngine engine;
  engine.addImageProvider(QrCodeImage::kProviderId, new QrImageProvider());
  engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
  QQmlComponent c(&engine, QUrl(QStringLiteral("qrc:/lirra/pages/dialog/QrFreeTimeDialog.qml")));
  ASSERT_TRUE(c.isReady()) << c.errorString().toStdString();
  // The view is built once for each of four kinds, each with a model of its own.
  for (const FreeTimeType kind : {FreeTimeType::freeTime, FreeTimeType::listen,
                                  FreeTimeType::noListen, FreeTimeType::runOutOfTime}) {
    SCOPED_TRACE(static_cast<int>(kind));
    QrFreeTimeModel m(kind);
    std::unique_ptr<QQuickItem> view(qobject_cast<QQuickItem*>(
        c.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&m)}})));
    ASSERT_TRUE(view) << c.errorString().toStdString();
    QQuickItem* lock = findItem(view.get(), "lockIcon");
    QQuickItem* title = findItem(view.get(), "title");
    QQuickItem* sub = findItem(view.get(), "subTitle");
    ASSERT_TRUE(lock && title && sub);
    const QPointF titleAt = title->mapToItem(view.get(), QPointF(0, 0));
    // The title's centre sits at 156.5, half of 313, for every kind.
    EXPECT_NEAR(titleAt.x() + title->width() / 2, 313 / 2.0, 1) << "the title stands alone";
    if (kind != FreeTimeType::noListen) {
      EXPECT_FALSE(lock->isVisible());
      continue;
    }
    EXPECT_TRUE(lock->isVisible());
    const QPointF subAt = sub->mapToItem(view.get(), QPointF(0, 0));
    const QPointF lockAt = lock->mapToItem(view.get(), QPointF(0, 0));
    // For noListen the lock starts at or after the subtitle's right edge, and its vertical centre
    // matches the subtitle's within one pixel.
    EXPECT_GE(lockAt.x(), subAt.x() + sub->width()) << "after the subtitle";
    EXPECT_NEAR(lockAt.y() + lock->height() / 2, subAt.y() + sub->height() / 2, 1)
        << "on the subtitle's line";
  }
}
