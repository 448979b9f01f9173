#pragma once

#include <memory>

class AppDelegate;
class AppModel;

// The application entry: makes the delegate and the one central model, which
// lives until the process ends. The Qt application object exists before it;
// the windows, where there are any, are made after it and give the delegate
// their face for as long as they live. Main thread.
class KestroveApp {
public:
    KestroveApp();
    ~KestroveApp();

    AppModel& model() const { return *model_; }
    AppDelegate& delegate() const { return *delegate_; }

private:
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<AppModel> model_;
};
