#pragma once

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class AppModel;
class MainWindow;
class SingleInstance;

// The windowed application around the model: the main window, the quit
// question, the session's end, and the launches handed over by later copies.
// Made by the process entry after the model when there is a display; the tray
// and other extras attach through `Extension`. Main thread.
class DesktopApp : public QObject {
    Q_OBJECT

public:
    // Runs for every DesktopApp once its window exists (the tray, for one),
    // registered from the file that defines the extra.
    using ExtensionMaker = std::function<void(DesktopApp& app)>;
    struct Extension {
        explicit Extension(ExtensionMaker maker);
    };

    // `instance` already listens (it took no copy to hand over to).
    DesktopApp(AppModel& model, std::unique_ptr<SingleInstance> instance, QObject* parent = nullptr);
    ~DesktopApp() override;

    AppModel& model() const { return model_; }
    MainWindow& window() const { return *window_; }
    SingleInstance* instance() const { return instance_.get(); }

    // Acts on a launch's arguments: texts are opened as codes or links, files
    // go to the new-transfer form, and a plain launch brings the window
    // forward. A launch at login with nothing to do keeps the window closed.
    void handle(const QStringList& arguments, const QString& workingFolder, bool first);

    // Shows the window unless this is a login launch (outside the test home).
    void start(const QStringList& arguments);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // Files a launch asked to send, for the new-transfer form.
    void filesToSend(const QStringList& paths);

private:
    AppModel& model_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<MainWindow> window_;
};
