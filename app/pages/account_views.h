#pragma once

// What the main window's start-up installs for the account dialogs and the
// free-time control: the QR image provider on the window's engine, the QML
// type "Lirra.Account" 1.0 FreeTimeIndicatorModel (a FreeTimeIndicatorProgress
// on Store's models, one per navigation bar), and the login dialog as the
// account model's login step.

class QQmlEngine;
class UserModel;

void installAccountViews(QQmlEngine* engine, UserModel* user);
