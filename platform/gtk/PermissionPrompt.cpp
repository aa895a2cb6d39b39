// SPDX-License-Identifier: MIT
#include "platform/gtk/PermissionPrompt.hpp"

#include "platform/Alert.hpp"

namespace platform::gtk {

// Puts the reason why input cannot be locked into words and keeps the matching dialogs up to date.
// The first switch answers for a missing or silent helper and for the X server; a refusal by the
// helper goes on to the second, which picks the text by its reason. showPermissionPrompt fetches
// that reason from the backend, while tellLockRefused is handed it. The two messages identify the
// dialogs when they are closed.
const char* permissionDetail(backend::Unavailable why, std::optional<kivora::inputd::Refusal> refusal) {
    using kivora::inputd::Refusal;
    switch (why) {
        case backend::Unavailable::waylandWithoutHelper:
            return "Wayland のセッションでキーボードとポインターを止めるには kivora-inputd が要ります。"
                   "kivora-inputd は kivora パッケージに入っています。パッケージを入れる（管理者に頼む）か、"
                   "X11（Xorg）のセッションでログインし直してから、もう一度「始める」を選んでください。";
        case backend::Unavailable::helperSilent:
            return "kivora-inputd が応答しません。管理者に kivora-inputd.socket が動いているか確かめてもらってから、"
                   "もう一度「始める」を選んでください。";
        case backend::Unavailable::helperRefused: break;
        default:
            return "この X サーバーでは入力を止められません（XInput 2.2、XTest と X-Resource 1.2 が必要です）。";
    }
    // A refusal that came without a reason reads as notAuthorized, so the user is sent to the
    // administrator about polkit.
    switch (refusal.value_or(Refusal::notAuthorized)) {
        case Refusal::notAuthorized:
            return "kivora-inputd が、このユーザーに入力を止めることを許しませんでした。"
                   "管理者に、polkit の org.kivora.inputd.lock を許してもらうよう頼んでください。";
        case Refusal::sessionInactive:
        case Refusal::noSession:
            return "kivora-inputd は、この席でいま使われているセッションにだけ入力を止めます。"
                   "この画面のセッションに切り替えてから、もう一度「始める」を選んでください。";
        case Refusal::sessionRemote:
            return "kivora-inputd は、リモートのセッションからは入力を止めません。"
                   "この機械の前でログインしてから、もう一度「始める」を選んでください。";
        case Refusal::busy:
        case Refusal::tooSoon:
            return "ほかの掃除が入力を止めているか、止め終わったばかりです。"
                   "少し待ってから、もう一度「始める」を選んでください。";
        case Refusal::noDevices:
            return "この席には、止められるキーボードもポインターも見つかりませんでした。";
        case Refusal::grabFailed:
            return "止められない入力装置がありました。何も止めていません。もう一度「始める」を選んでください。";
        // Reasons with no text of their own end here, so the dialog is never without one.
        default:
            return "kivora-inputd が入力を止めることを断りました。管理者に相談してください。";
    }
}

bool showPermissionPrompt(backend::Unavailable why) {
    return showAlert(permissionMessage, permissionDetail(why, backend::helperRefusal()));
}

}  // namespace platform::gtk

namespace platform::backend {

void tellLockRefused(kivora::inputd::Refusal why) {
    // The helper answered and allowed: what stood in the way is this lock.
    closeAlert(gtk::permissionMessage);
    // Passing helperRefused makes the text depend on the reason alone: busy, for example, gives
    // the advice to wait a little.
    showAlert(gtk::lockRefusedMessage, gtk::permissionDetail(Unavailable::helperRefused, why));
}

// Once a lock is held, both dialogs are out of date, whichever of them an earlier try left open.
void lockTaken() {
    closeAlert(gtk::permissionMessage);
    closeAlert(gtk::lockRefusedMessage);
}

}  // namespace platform::gtk
