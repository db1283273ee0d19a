#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace rh {

// Every text the owner of the machine reads: the window, the tray, the status lines, the alerts
// and the errors they show. The program and its tests refer to texts by these names; only the
// catalogue holds the words. A "{}" in a text stands for a piece filled in by format().
enum class Text {
    // Status titles.
    titlePaused,
    titleKeyringError,
    titleConnecting,
    titleReconnecting,
    titleOnline,
    titleVerifying,
    titleAwaitingOwner,
    titleEstablishing,
    titleConnected,
    titleServiceError,
    titleSavingPassword,
    titlePasswordUnchanged,
    trayTitle,  // {} the status title

    // Status details.
    initialState,
    pausedByOwner,
    setPasswordFirst,
    connectingToRelay,
    registered,
    verifying,
    awaitingOwner,
    establishing,
    sharingWithControl,
    sharingViewOnly,
    pairingEnded,
    pairingTimedOut,
    reconnectNotice,  // {} the reason, {} the delay in whole seconds
    failedProofsNote,  // {} failed proofs since the last valid one

    // The desktop that asks the owner (Wayland's portal dialog).
    desktopAsking,  // {} the desktop's kind
    desktopGranted,  // {} the desktop's kind
    desktopNotRemembered,
    desktopRefused,
    desktopFailed,  // {} the system's reason
    desktopNoPortal,

    // Why the connection to the relay was given up.
    registrationTimedOut,
    receiveFailed,
    heartbeatLost,
    queueCongested,
    sendFailed,
    registrationBusy,
    imageSequenceInvalid,
    imageAckTimedOut,
    videoAckTimedOut,

    // Faults of the relay that stop the service.
    protocolType,
    protocolMessage,
    protocolStream,
    deviceIdMismatch,
    registrationRefused,  // {} the relay's code

    // The relay the administrator names in relay.conf, and its certificate.
    relayConfigLine,        // {} the file, {} the line number, {} the reason
    relayConfigUnreadable,  // {} the file, {} the system's reason
    relayConfigNoEquals,
    relayConfigUnknownKey,  // {} the key
    relayConfigDuplicate,   // {} the key
    relayConfigEmptyValue,  // {} the key
    relayConfigBadUrl,
    relayConfigScheme,
    relayConfigPlainNotLocal,
    relayConfigBadHost,
    relayConfigBadPort,
    relayConfigBadPath,
    relayConfigCaRelative,
    relayConfigCaMissing,     // {} the path
    relayConfigCaUnreadable,  // {} the path, {} the system's reason
    relayConfigCaNotPem,      // {} the path
    relayConfigCaWithoutUrl,
    relayCertificateRefused,  // {} the TLS library's reason
    relayUnusable,

    // Why a pairing's picture stopped.
    captureStopped,
    captureUnavailable,
    frameTooLarge,
    videoInvalid,

    // The owner's consent.
    consentQuestion,
    consentWithControl,
    consentViewOnly,
    refuse,
    allowViewAndControl,
    allowView,

    // The owner's switches.
    unattendedQuestion,
    unattendedExplanation,
    cancel,
    confirmUnattended,
    controlNotAllowed,
    autostartNotInstalled,
    autostartQuestion,
    autostartExplanation,
    confirmAutostart,
    autostartOnFailed,   // {} the system's reason
    autostartOffFailed,  // {} the system's reason

    // The identity and the keyring.
    deviceIdLine,  // {} the ten-digit device ID
    deviceIdNotRead,
    deviceIdPreview,
    passwordNotSet,
    passwordSet,
    keyringRecordDamaged,
    keyringRecordUnreadable,
    keyringUnreachable,  // {} the status code, {} the keyring's description
    keyringUnknownError,
    randomFailed,
    derivationFailed,

    // The password dialog.
    setPasswordTitle,
    changePasswordTitle,
    passwordExplanation,
    passwordRefused,
    savingPassword,
    passwordSaved,
    passwordPlaceholder,
    passwordAgainPlaceholder,
    savePassword,

    // The window and the tray menu.
    windowTitle,
    brand,
    subtitle,
    sectionTitle,
    copyId,
    setOrChangePassword,
    note,
    unattendedSwitch,
    controlSwitch,
    startupSwitch,
    startService,
    pauseService,
    endConnection,
    quitHelper,
    footer,  // {} the controller's address, {} the version, {} the relay
    noTrayHint,
    showWindow,
    previewState,
};

// The words of `text`, exactly.
std::string_view text(Text text);

// `text` with each "{}" replaced by the next of `pieces`, in order.
std::string format(Text text, std::initializer_list<std::string_view> pieces);

}  // namespace rh
