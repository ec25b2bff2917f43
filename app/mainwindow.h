#pragma once

#include "devicepicture.h"
#include "disconnectdetectthread.h"
#include "discoverthread.h"
#include "errorcodes.h"
#include "repairsession.h"
#include "unitsession.h"
#include "updatefpgathread.h"
#include "updatesession.h"

#include "ui_mainwindowui.h"
#include "ui_qpixui.h"
#include "ui_unknownui.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class AdviceBox;
class ModuleInfo;
class QCloseEvent;
class QAction;
class QLabel;
class QMenu;
class QTimer;
class QUrl;

// The one window: owns the worker threads, the forms and the record of the connected Q-PIX.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 2000;

    explicit MainWindow(bool developerMode, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Grows the forms, drawn for a 96 DPI font, until every text fits at the current font, and fixes the
    // window's size to theirs. Run once, after the application font is set and before the window is shown
    // (mainwindow_fit.cpp).
    void fitToFont();
    // How much larger than drawn the forms are: 1 at 96 DPI.
    qreal formScale() const { return mFormScale; }
    // The box for an account refused the device at node, as the window shows it (mainwindow_permission.cpp).
    std::unique_ptr<AdviceBox> createPermissionBox(const QString &node);

public slots:
    void PostAppStatusMessage(const QString &message);
    void PostConnectionStatus(const QString &message, int code);
    void PostUpdateProgressAmount(int progress);
    void PostFPGAUpdateComplete(const QString &message, ErrorCodes success);
    void updateDevicePressed();
    void PostModuleVersion(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor);
    void PostModuleType(uint32_t moduleType);
    void PostModuleSerial(const QString &sn);
    void mUpdateQpixUI();
    bool About();
    bool Manual();
    bool ConfigManual();
    bool ProgramSerialNumber();
    bool ChooseUpdateFiles();

private slots:
    void qpixUpdateButtonPressed();
    void findDevicePressed();

public:
    // Stands in for the open-file dialog: (parent, caption, start folder, filter) -> chosen path or empty.
    using FilePicker = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    // Tests answer the file dialogs through this; an empty picker means the standard dialog.
    void setFilePicker(FilePicker picker) { mPickFile = std::move(picker); }
    // Stands in for the desktop's opening of a document: true when it was opened.
    using UrlOpener = std::function<bool(const QUrl &)>;
    // Tests fail the desktop through this; an empty opener means QDesktopServices.
    void setUrlOpener(UrlOpener opener) { mOpenUrl = std::move(opener); }

    DiscoverThread &discoverThread() { return mDiscoverThread; }
    UpdateFPGAThread &updateThread() { return mUnit.thread(); }
    UpdateSession &updateSession() { return mUnit.session(); }
    RepairSession &repairSession() { return mRepairSession; }
    DisconnectDetectThread &disconnectDetectThread() { return mDisconnectDetectThread; }
    const Ui::MainWindowUi &mainUi() const { return mMainUi; }
    const Ui::QpixUi &qpixUi() const { return mQpixUi; }
    const Ui::UnknownUi &unknownUi() const { return mUnknownUi; }
    ModuleInfo *moduleInfo() const { return mModuleInfo.get(); }
    int updatePhase() const { return mUpdatePhase; }
    QTimer *refreshTimer() const { return mRefreshTimer; }
    bool developerMode() const { return mDeveloperMode; }

protected:
    // Closing during an update asks first: stopping leaves the Q-PIX without working firmware.
    void closeEvent(QCloseEvent *event) override;

private:
    // The one way the status line changes: a text longer than a line wraps, and the window grows to show it
    // whole, back to its fixed size for a line.
    void setStatusText(const QString &text);
    // The page, the status line and the box that a connection status code calls for.
    void presentConnectionStatus(const QString &message, int code);
    // True when no update runs, or the user chose to stop it (then it is stopped).
    bool confirmStopUpdate();
    // Closes the question of confirmStopUpdate when the update ends while it is open.
    void dismissStopQuestion();
    // From the start of an update until its last report has been handled, or while a run talks to the device.
    bool updateInProgress() const
    {
        return mUnit.session().isRunning() || mRepairSession.isRunning()
            || (mUnit.thread().isRunning() && !mUnit.thread().isInterruptionRequested());
    }
    // Starts the CPU phase of an update that flashes these images (update workflow).
    void startUpdate(const UpdateImages &images);
    // What the scan or the repair reported, handed to the unit the update rules judge.
    void reportToUnit(const std::function<void(UnitReport &)> &change);

    // Repair of a Q-PIX that waits for its CPU firmware (mainwindow_repair.cpp).
    void askToRepair(const QString &bootLoaderPath);
    void startRepair();
    void onRepairStep(RepairSession::Step step);
    void onRepairConnected(uint32_t moduleType, uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor,
        uint32_t fpgaMinor, const QString &serial);
    void onRepairFinished(RepairSession::Result result);

    // Device status presentation (mainwindow_status.cpp).
    void showPicture(QLabel *label, DevicePicture picture) { showDevicePicture(label, picture, mFormScale); }
    void showConnectedDevice();
    void showNoDevice(const QString &statusText);
    // Closes the device, and so lets go of the claim on it, once nothing of ours uses it any more.
    void releaseDevice();
    // Help (mainwindow_help.cpp): the desktop asked to open a document, or told why not.
    bool openDocument(const QUrl &url);
    void tellManualNotOpened(const QString &reason, const QString &path);
    void showPermissionAdvice(const QString &node);
    // A modal warning box on this window with a rich-text body; returns the button pressed.
    int warnUser(const QString &title, const QString &text, int buttons = QMessageBox::Ok);

    DiscoverThread mDiscoverThread;
    // The one Q-PIX on the process's handle: its update thread and session, and the rules that judge it.
    UnitSession mUnit;
    DisconnectDetectThread mDisconnectDetectThread;
    Ui::MainWindowUi mMainUi;
    Ui::QpixUi mQpixUi;
    Ui::UnknownUi mUnknownUi;
    std::unique_ptr<ModuleInfo> mModuleInfo;
    int mUpdatePhase = 0;
    qreal mFormScale = 1.0;
    QTimer *mRefreshTimer = nullptr;
    QMenu *mHelpMenu = nullptr;
    QAction *mManualAction = nullptr;
    QAction *mAboutAction = nullptr;
    QMenu *mDeveloperMenu = nullptr;
    QAction *mProgramSerialAction = nullptr;
    QAction *mUpdateWithAction = nullptr;
    bool mDeveloperMode = false;
    FilePicker mPickFile;
    UrlOpener mOpenUrl;
    QPointer<QMessageBox> mStopQuestion;
    // A status said the Q-PIX is no longer ours while something still used the handle.
    bool mReleasePending = false;
    // What a status text longer than a line added to the status line's height and the window's.
    int mStatusGrowth = 0;
    // Loads the CPU image into a boot loader, then runs its update on the unit's session.
    RepairSession mRepairSession {mUnit.session(), mUnit.thread()};
};
