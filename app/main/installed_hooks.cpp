#include "main/installed_hooks.h"

#include "http/http_utils.h"
#include "models/dialog_control_model.h"
#include "models/hotkey_model.h"
#include "models/upgrade_model.h"
#include "pages/dialog/qr_free_time_model.h"
#include "pages/dialog/upgrade_dialog.h"
#include "pages/login/login_page.h"
#include "theme/skin_color.h"
#include "utils/lr_platte_util.h"
#include "utils/utils.h"
#include "widget/free_time_indicator_progress.h"

void installLayerHooks() {
  Utils::setToastPresenter(&SkinColors::showThemedToast);
  LRPlatteUtil::setImageFetcher(&HttpUtils::fetchImage);
  DialogControlModel::setFreeTimeDialogOpener(&QrFreeTimeModel::open);
  FreeTimeIndicatorProgress::setUnlockDialogOpener(
      [] { return QrFreeTimeModel::open(FreeTimeType::freeTime); });
  HotkeyModel::setLoginOpener(&LoginPage::open);
  UpgradeModel::setDialogOpener(&UpgradeDialog::show);
}
