#pragma once

// What the start-up installs into the lower floors of the App, where a
// lower folder must reach a higher one (tools/check-layers.py keeps includes
// one-way):
//   - Utils::showToast's presenter: SkinColors::showThemedToast;
//   - the album-art palette's picture fetch: HttpUtils::fetchImage;
//   - the unlock dialog of DialogControlModel and DialogManage, and of the
//     free-time indicator's tap: QrFreeTimeModel::open;
//   - the login dialog of the Ctrl+L hot key: LoginPage::open;
//   - the upgrade dialog of UpgradeModel: UpgradeDialog::show.
// The main window's start-up calls it before Store::init; tests that need
// these paths call it too.

void installLayerHooks();
