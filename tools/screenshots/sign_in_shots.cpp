// Shots of the sign-in page: the form in both modes with an error, and the
// confirmation page.
#include "app/app_model.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "shots.h"
#include "ui/sign_in_form.h"
#include "ui/sign_in_view.h"

#include <QLineEdit>
#include <QPushButton>

namespace {

// Drives the sign-in view through its form and its account, saving after each step. The first shot
// uses the model's account and keeps one view for three pictures, so each state builds on the one
// before. The second ignores the model: it writes stored settings and a keychain entry, then
// builds an Account of its own and a view over that.
const Shots::Add signIn(QStringLiteral("sign-in"), [](AppModel& model, Shots::Out& out) {
    SignInView view(*model.account());
    view.resize(760, 640);
    out.save(&view, QStringLiteral("form"));
    view.form().setEmail(QStringLiteral("ann.lee@example.com"));
    view.form().setPassword(QStringLiteral("not-this-one"));
    model.account()->setError(
        QStringLiteral("That email and password don’t match. Try again, or use Forgot Password."));
    out.save(&view, QStringLiteral("error"));
    // Cleared before the form switches to creating an account, so the sign-in error does not carry
    // over into the third picture.
    model.account()->setError(std::nullopt);
    view.form().setCreating(true);
    view.form().setName(QStringLiteral("Ann Lee"));
    out.save(&view, QStringLiteral("new-account"));
});

const Shots::Add confirmation(QStringLiteral("sign-in-confirmation"), [](AppModel&, Shots::Out& out) {
    // An account waiting for its address, as a sign-up leaves it.
    platform::UserDefaults::setValue(QStringLiteral("kestrove.account"),
        QVariantMap { { QStringLiteral("name"), QStringLiteral("Ann Lee") },
            { QStringLiteral("email"), QStringLiteral("ann.lee@example.com") },
            { QStringLiteral("uid"), QStringLiteral("u1") }, { QStringLiteral("verified"), false } });
    platform::Keychain::write(
        QStringLiteral("com.kestrove.account"), QStringLiteral("Kestrove"), QByteArrayLiteral("refresh-token"));
    // Built only after both writes above, so that whatever it loads from the settings and the
    // keychain is already there. Moving it up would leave it with the earlier stored state.
    Account account;
    SignInView view(account);
    view.resize(760, 640);
    out.save(&view);
    account.setInfo(QStringLiteral("Sent again to ann.lee@example.com. Check your inbox (and spam)."));
    out.save(&view, QStringLiteral("sent-again"));
});

} // namespace
