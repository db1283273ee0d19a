/*
 * Builds the owner's window, tray entry, alerts and password dialog from Qt widgets at fixed
 * positions, and keeps pointers to the parts that change later. makeWindow() must run before
 * makeTrayIcon(), since it stores the HostActions pointer and creates the surface that the tray
 * code uses as a parent. From then on, clicks go out through actions_, and new texts and switch
 * states come back through the setters, which check their widget pointer first and so do nothing
 * to a widget that is not there yet. Alerts and the password dialog open without blocking and
 * report through a completion once they finish.
 */
#include "ui/host_window.h"

#include "texts/owner_texts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <algorithm>
#include <iostream>
#include <vector>

#include "host/version.h"
#include "identity/relay_config.h"
#include "identity/security_tools.h"

namespace rh {
namespace {

// kHeight also anchors the coordinate flip in frame(), so changing it moves the whole layout down
// or up. The band must stay tall enough for the two light-coloured lines on it: the subtitle ends
// at y = 102, inside the 114 pixels.
constexpr int kWidth = 720;
constexpr int kHeight = 650;
constexpr int kBandHeight = 114;

// The layout is given with the origin at the bottom-left corner and y growing upwards; Qt's
// origin is the top-left corner. This is the one place that converts.
QRect frame(int x, int y, int width, int height) { return QRect(x, kHeight - y - height, width, height); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The length is passed along because a string_view need not end in a zero byte.
QString tx(Text which) {
    const std::string_view words = text(which);
    return QString::fromUtf8(words.data(), static_cast<qsizetype>(words.size()));
}

// The layout's sizes are points of a 1x display, that is logical pixels.
QFont systemFont(int points) {
    // The pixel size replaces the point size of the application font, while family and style stay
    // as the desktop set them.
    QFont font = QApplication::font();
    font.setPixelSize(points);
    return font;
}

// Starts from the widget's current palette, so roles other than the two text roles keep their
// colours.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The last two are black with alpha, about 85 and 50 percent opaque, so they blend with whatever
// lies beneath them.
const QColor kTitleColor = QColor::fromRgbF(0.79f, 0.63f, 0.35f);
const QColor kLabelColor = QColor(0, 0, 0, 217);
const QColor kSecondaryColor = QColor(0, 0, 0, 128);

// The parent owns the label. Wrapping text starts at the top of its rectangle so that further
// lines run downwards; a single line is centred vertically, which lines it up with a button beside
// it.
QLabel* addLabel(QWidget* parent, const QString& text, QRect rect, bool wraps) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(rect);
    label->setWordWrap(wraps);
    label->setAlignment(wraps ? (Qt::AlignLeft | Qt::AlignTop) : (Qt::AlignLeft | Qt::AlignVCenter));
    return label;
}

}  // namespace

void HostSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The background goes first over the whole page; the band is then painted on top of it.
    painter.fillRect(rect(), QColor::fromRgbF(0.96f, 0.955f, 0.94f));
    painter.fillRect(QRect(0, 0, width(), kBandHeight), QColor::fromRgbF(0.075f, 0.09f, 0.1f));
}

void HostSurface::closeEvent(QCloseEvent* event) {
    // Ignoring the event stops Qt from carrying out the close, so the widgets and the pointers
    // QtHostView keeps to them stay valid for the next showWindow().
    event->ignore();
    hide();
}

QtHostView::QtHostView(bool logsStatus) : logsStatus_(logsStatus) {}

// Open alerts are children of surface_, which is destroyed after alerts_. Cutting their
// connections first keeps a box that finishes during teardown from running the handler, which
// would touch the destroyed map and call the completion.
QtHostView::~QtHostView() {
    for (auto& [id, box] : alerts_) {
        if (box) box->disconnect(this);
    }
}

// Keeps the address of `actions`, which must therefore outlive the clicks of this view. Widgets
// are created as children of the surface, which deletes them.
void QtHostView::makeWindow(HostActions& actions) {
    actions_ = &actions;
    surface_ = std::make_unique<HostSurface>();
    auto* w = surface_.get();
    w->setFont(systemFont(13));
    w->setWindowTitle(tx(Text::windowTitle));
    w->setFixedSize(kWidth, kHeight);
    // surface_ owns the window through a unique_ptr; if Qt also deleted it on close, it would be
    // freed twice.
    w->setAttribute(Qt::WA_DeleteOnClose, false);

    // The window keeps its light look whatever the desktop's theme.
    QPalette light;
    light.setColor(QPalette::Window, QColor::fromRgbF(0.96f, 0.955f, 0.94f));
    light.setColor(QPalette::WindowText, kLabelColor);
    light.setColor(QPalette::Text, Qt::black);
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Button, QColor(250, 250, 250));
    light.setColor(QPalette::ButtonText, Qt::black);
    // The child widgets inherit this palette, and setTextColor() then overrides single labels.
    w->setPalette(light);

    // Traced through frame(): the top edge is 650 - 584 - 40 = 26, so the title covers y = 26 to
    // 66, within the dark band.
    auto* title = addLabel(w, tx(Text::brand), frame(32, 584, 650, 40), true);
    title->setFont(systemFont(28));
    setTextColor(title, kTitleColor);

    auto* subtitle = addLabel(w, tx(Text::subtitle), frame(34, 548, 650, 28), true);
    subtitle->setFont(systemFont(16));
    setTextColor(subtitle, QColor(255, 255, 255, 204));

    auto* section = addLabel(w, tx(Text::sectionTitle), frame(32, 491, 650, 30), true);
    section->setFont(systemFont(19));
    setTextColor(section, kLabelColor);

    idLabel_ = addLabel(w, tx(Text::deviceIdNotRead), frame(32, 448, 480, 38), false);
    // A fixed-width font gives the digits equal widths, so the ID keeps its shape whatever its
    // value.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(23);
    mono.setWeight(QFont::Medium);
    idLabel_->setFont(mono);
    idLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Passing `this` as the context ends the connection when the view is destroyed. The actions
    // read actions_ at the time of the click.
    auto button = [&](const QString& text, QRect rect, auto action) {
        auto* b = new QPushButton(text, w);
        b->setGeometry(rect);
        QObject::connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    button(tx(Text::copyId), frame(550, 447, 137, 36), [this] { actions_->copyID(); });

    passwordState_ = addLabel(w, tx(Text::passwordNotSet), frame(32, 405, 460, 28), false);
    setTextColor(passwordState_, kSecondaryColor);

    passwordButton_ = button(tx(Text::setOrChangePassword), frame(526, 397, 162, 36),
                             [this] { actions_->changePassword(); });

    auto* note = addLabel(w, tx(Text::note),
                          frame(32, 362, 655, 30), true);
    note->setFont(systemFont(13));
    setTextColor(note, kLabelColor);

    // Listens to clicked, not toggled: setChecked() does not emit clicked, so a state set through
    // setCheckbox() is not reported back to the host as if the owner had chosen it.
    auto check = [&](const QString& text, QRect rect, auto action) {
        auto* c = new QCheckBox(text, w);
        c->setGeometry(rect);
        c->setChecked(false);
        QObject::connect(c, &QCheckBox::clicked, this, action);
        return c;
    };
    // The box has already changed when the action runs; a host that turns the change down has to
    // put it back with setCheckbox().
    unattended_ = check(tx(Text::unattendedSwitch), frame(32, 316, 655, 30),
                        [this](bool on) { actions_->unattendedChanged(on); });
    control_ = check(tx(Text::controlSwitch), frame(32, 279, 655, 30),
                     [this](bool on) { actions_->controlChanged(on); });
    startup_ = check(tx(Text::startupSwitch), frame(32, 242, 655, 30),
                     [this](bool on) { actions_->startupChanged(on); });

    startButton_ = button(tx(Text::startService), frame(32, 174, 210, 42), [this] { actions_->toggleService(); });
    button(tx(Text::endConnection), frame(258, 174, 210, 42), [this] { actions_->endViewer(); });
    button(tx(Text::quitHelper), frame(485, 174, 202, 42), [this] { actions_->quit(); });

    state_ = addLabel(w, tx(Text::initialState), frame(32, 84, 655, 74), true);
    state_->setFont(systemFont(14));

    footer_ = addLabel(w, QString(), frame(32, 22, 655, 50), true);
    footer_->setObjectName(QStringLiteral("footer"));
    footer_->setFont(systemFont(12));
    setTextColor(footer_, kSecondaryColor);
    // A relay given through setRelayText() before the window existed is kept; the default fills in
    // only when none was given.
    if (relay_.empty()) {
        relay_ = defaultRelayAddress().text;
        controllerPage_ = controllerPage(defaultRelayAddress(), "");
    }
    refreshFooter();
}

// Rebuilds the whole text from the stored fields, so the relay and the tray hint can change in
// either order. Before makeWindow() there is no label, and the stored values wait for its call.
void QtHostView::refreshFooter() {
    if (!footer_) return;
    // The version closes the footer's first line.
    QString words = qs(format(Text::footer, {controllerPage_, kVersion, relay_}));
    if (noTray_) words += QStringLiteral("\n") + tx(Text::noTrayHint);
    footer_->setText(words);
    // The top edge stays at y = 578 and 50 is the least height. Text that needs 64 pixels makes
    // the label end at 642 instead of 628, still inside the 650 of the window.
    footer_->resize(footer_->width(), std::max(50, footer_->heightForWidth(footer_->width())));
}

void QtHostView::setRelayText(const std::string& relay, const std::string& page) {
    relay_ = relay;
    controllerPage_ = page;
    refreshFooter();
}

void QtHostView::makeTrayIcon() {
    auto* showAction = new QAction(tx(Text::showWindow), surface_.get());
    QObject::connect(showAction, &QAction::triggered, this, [this] { actions_->showWindow(); });
    // The tray menu is not part of the window, so the window needs its own shortcut for the key to
    // work while it is active.
    auto* quitShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), surface_.get());
    QObject::connect(quitShortcut, &QShortcut::activated, this, [this] { actions_->quit(); });

    // The tray icon does not take ownership of its context menu, so the view holds both. trayMenu_
    // is declared before tray_ and is therefore destroyed after it.
    trayMenu_ = std::make_unique<QMenu>();
    // A disabled entry serves as a status line; setMenuStateTitle() changes its words later.
    menuState_ = trayMenu_->addAction(tx(Text::titlePaused));
    menuState_->setEnabled(false);
    trayMenu_->addSeparator();
    trayMenu_->addAction(tx(Text::showWindow), this, [this] { actions_->showWindow(); });
    menuToggle_ = trayMenu_->addAction(tx(Text::startService), this, [this] { actions_->toggleService(); });
    trayMenu_->addAction(tx(Text::endConnection), this, [this] { actions_->endViewer(); });
    auto* quitItem = trayMenu_->addAction(tx(Text::quitHelper), this, [this] { actions_->quit(); });
    quitItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

    // Two concentric circles around (16, 16): the outer spans 1 to 31, the inner 9 to 23. The
    // inner block ends the painter before the pixmap is handed to QIcon, as painting must be over
    // by then.
    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor::fromRgbF(0.075f, 0.09f, 0.1f));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(1, 1, 30, 30);
        painter.setBrush(kTitleColor);
        painter.drawEllipse(9, 9, 14, 14);
    }
    tray_ = std::make_unique<QSystemTrayIcon>(QIcon(icon));
    tray_->setContextMenu(trayMenu_.get());
    tray_->setToolTip(qs(format(Text::trayTitle, {text(Text::titlePaused)})));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        // Other activations, such as the one that asks for the context menu, are left to Qt and
        // the desktop.
        if (why == QSystemTrayIcon::Trigger) actions_->showWindow();
    });
    // Where the desktop has no tray the window stays the way back in, and says how to reopen it:
    // a second start of the program shows it (single instance).
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->show();
    } else {
        noTray_ = true;
        refreshFooter();
    }
}

void QtHostView::setStateText(const std::string& detail) {
    // The label is set on each call, but the log compares with the last logged line: "A", "A", "B"
    // gives two lines on standard error. Logging does not depend on the window being there.
    if (state_) state_->setText(qs(detail));
    // The same line on standard error, once per change: where the program runs without anyone
    // watching its window (a session's journal, a script), this is how it says what it is doing.
    if (logsStatus_ && detail != loggedState_) {
        loggedState_ = detail;
        std::cerr << "remote-host status: " << detail << std::endl;
    }
}

void QtHostView::setIdText(const std::string& text) {
    if (idLabel_) idLabel_->setText(qs(text));
}

void QtHostView::setPasswordStateText(const std::string& text) {
    if (passwordState_) passwordState_->setText(qs(text));
}

void QtHostView::setTrayIconTitle(const std::string& text) {
    if (tray_) tray_->setToolTip(qs(text));
}

void QtHostView::setMenuStateTitle(const std::string& title) {
    if (menuState_) menuState_->setText(qs(title));
}

// Null before makeWindow(), so callers must check the result.
QCheckBox* QtHostView::checkbox(Checkbox which) const {
    switch (which) {
        case Checkbox::unattended: return unattended_;
        case Checkbox::control: return control_;
        case Checkbox::startup: return startup_;
    }
    return nullptr;
}

void QtHostView::setCheckbox(Checkbox which, bool on) {
    if (auto* box = checkbox(which)) box->setChecked(on);
}

// One title serves both the window's button and the tray entry, so the two cannot disagree. The
// unattended switch follows its own flag rather than `ready`, and the startup switch is not
// touched here.
void QtHostView::setControls(const Controls& controls) {
    const QString title = qs(controls.toggleTitle);
    if (startButton_) {
        startButton_->setText(title);
        startButton_->setEnabled(controls.ready);
    }
    if (menuToggle_) {
        menuToggle_->setText(title);
        menuToggle_->setEnabled(controls.ready);
    }
    if (passwordButton_) passwordButton_->setEnabled(controls.ready);
    if (control_) control_->setEnabled(controls.ready);
    if (unattended_) unattended_->setEnabled(controls.unattendedEnabled);
}

void QtHostView::showWindow() {
    if (!surface_) return;
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Centres the window again on each call, even if it is already visible. With an available
        // area of 1920 x 1040 at the origin, the centre is (959, 519) and the window's corner
        // lands at (599, 194).
        surface_->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    surface_->show();
    // show() alone does not bring forward a window that is already visible behind others.
    surface_->raise();
    surface_->activateWindow();
}

// Returns the alert's id at once; the completion later gets the index of the chosen button, or -1
// when the alert was withdrawn or no listed button was chosen.
int QtHostView::presentAlert(const Alert& alert, AlertCompletion completion) {
    const int id = nextAlert_++;
    auto* box = new QMessageBox(surface_.get());
    box->setWindowModality(Qt::WindowModal);
    box->setText(qs(alert.message));
    box->setInformativeText(qs(alert.informative));
    // Shared because the finished handler needs the list long after this function has returned.
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // The order of the buttons carries meaning: the first one declines and the rest accept. It
        // is also made the default and the escape button, so both Enter on a fresh box and Escape
        // answer 0, and accepting takes a deliberate choice.
        auto role = i == 0 ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
        buttons->push_back(box->addButton(qs(alert.buttons[i]), role));
    }
    if (!buttons->empty()) {
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons->front()));
        box->setEscapeButton(buttons->front());
    }
    alerts_[id] = box;
    // Turns the clicked button back into its position in alert.buttons: the second one gives 1.
    QObject::connect(box, &QMessageBox::finished, this, [this, id, box, buttons, completion](int) {
        const bool withdrawn = box->property("rhWithdrawn").toBool();
        int response = -1;
        if (!withdrawn) {
            for (std::size_t i = 0; i < buttons->size(); ++i) {
                if (box->clickedButton() == (*buttons)[i]) response = static_cast<int>(i);
            }
        }
        // The entry goes before the completion runs, so the completion may present another alert
        // or dismiss this id without meeting a finished box. The box is deleted later because its
        // own signal is still being delivered here.
        alerts_.erase(id);
        box->deleteLater();
        completion(response);
    });
    box->open();
    return id;
}

// An id that is unknown or already answered is ignored, so an alert does not complete twice.
void QtHostView::dismissAlert(int id) {
    auto it = alerts_.find(id);
    if (it == alerts_.end()) return;
    QMessageBox* box = it->second.data();
    if (box == nullptr) return;
    box->setProperty("rhWithdrawn", true);
    // done() emits finished straight away: the completion has run with -1 and the map entry is
    // gone before this function returns, so `it` must not be used after this line.
    box->done(0);
}

void QtHostView::showPasswordDialog(const PasswordDialog& request, PasswordCompletion completion) {
    // One dialog at a time: a further request is dropped without calling its completion. The
    // QPointer turns null only when the dialog is really deleted, so a request made from within
    // the completion is still dropped.
    if (passwordDialog_) return;
    auto* dialog = new QDialog(surface_.get());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(qs(request.message));
    dialog->setFixedSize(418, 250);

    auto* message = new QLabel(qs(request.message), dialog);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setGeometry(24, 16, 370, 24);
    auto* informative = new QLabel(qs(request.informative), dialog);
    informative->setWordWrap(true);
    informative->setGeometry(24, 44, 370, 44);

    // The two entry fields: 370 x 30 each in a 370 x 105 area, the first above the second.
    auto* accessory = new QWidget(dialog);
    accessory->setGeometry(24, 92, 370, 105);
    auto* first = new QLineEdit(accessory);
    first->setObjectName(QStringLiteral("password"));
    first->setEchoMode(QLineEdit::Password);
    first->setPlaceholderText(tx(Text::passwordPlaceholder));
    first->setGeometry(0, 15, 370, 30);
    auto* second = new QLineEdit(accessory);
    second->setObjectName(QStringLiteral("confirmation"));
    second->setEchoMode(QLineEdit::Password);
    second->setPlaceholderText(tx(Text::passwordAgainPlaceholder));
    second->setGeometry(0, 60, 370, 30);

    auto* buttons = new QDialogButtonBox(dialog);
    auto* save = buttons->addButton(tx(Text::savePassword), QDialogButtonBox::AcceptRole);
    buttons->addButton(tx(Text::cancel), QDialogButtonBox::RejectRole);
    // Enter in either field saves, like a click on the button.
    save->setDefault(true);
    buttons->setGeometry(24, 204, 370, 32);
    // The button box only emits signals; these two connections make its buttons close the dialog
    // with a result.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    passwordDialog_ = dialog;
    // Runs for cancelling as well as saving: the completion's first argument tells them apart, and
    // the entry holds what was typed in both cases.
    QObject::connect(dialog, &QDialog::finished, this, [dialog, first, second, completion](int result) {
        QString password = first->text();
        QString confirmation = second->text();
        first->clear();
        second->clear();
        // Every copy made here is overwritten before it is freed. (The line edits' own buffers
        // are Qt's: cleared above, not overwritten.)
        QByteArray utf8 = password.toUtf8();
        PasswordEntry entry{SecretText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))),
                            false};
        utf8.fill('\0');
        // Canonically equivalent spellings of the same text count as equal.
        QString normalized = password.normalized(QString::NormalizationForm_D);
        QString normalizedConfirmation = confirmation.normalized(QString::NormalizationForm_D);
        // An é typed as one character and an e with a combining accent both become the same two
        // characters, so they match. Only the comparison uses this form; the entry carries the
        // first field's text as typed. Two empty fields also match, so emptiness is left to the
        // receiver.
        entry.confirmed = normalized == normalizedConfirmation;
        for (QString* copy : {&password, &confirmation, &normalized, &normalizedConfirmation}) copy->fill(QChar(0));
        dialog->deleteLater();
        completion(result == QDialog::Accepted, std::move(entry));
    });
    // Returns at once, so the handler above must own what it needs; the completion is copied into
    // it.
    dialog->open();
    first->setFocus();
}

void QtHostView::copyToClipboard(const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(text));
}

// Asks the event loop to end and returns to the caller; the process does not stop on the spot.
void QtHostView::requestTerminate() { QCoreApplication::quit(); }

}  // namespace rh
