#pragma once

#include <QString>
#include <functional>

class AppModel;
class QWidget;

// The screenshots of the interface, each rendered offscreen over a fresh
// model in a private test home. A view's file registers its shots here:
//
//     static Shots::Add welcome(QStringLiteral("welcome"), [](AppModel& model, Shots::Out& out) {
//         WelcomeSheet sheet(model, false, true);
//         out.save(&sheet);
//     });
namespace Shots {

// Where a shot writes its pictures: OUT/NAME.png, or OUT/NAME-VARIANT.png.
class Out {
public:
    Out(QString folder, QString name);
    // Lays the widget out, shows it offscreen and writes it; false on failure.
    bool save(QWidget* widget, const QString& variant = {});
    int written() const { return written_; }
    int failed() const { return failed_; }

private:
    QString folder_, name_;
    int written_ = 0, failed_ = 0;
};

using Shot = std::function<void(AppModel& model, Out& out)>;

struct Add {
    Add(const QString& name, Shot shot);
};

} // namespace Shots
