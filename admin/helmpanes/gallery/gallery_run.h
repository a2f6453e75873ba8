/*
 * gallery_run.h - the gallery's walk over every dialog: each one opened as a
 * person opens it, pictured page by page once idle, the dialogs its buttons
 * open pictured the same way, and cancelled.
 *
 * Who includes it: helmpanes_gallery and the tests that look at every
 * dialog. Threads: the GUI thread, with the application made. The walk runs
 * on the current root and may add sample records to it (a domain, a mailbox,
 * lists) when it holds none: the program points it at a scratch copy.
 */
#ifndef MERVANE_ADMIN_HELMPANES_GALLERY_GALLERY_RUN_H
#define MERVANE_ADMIN_HELMPANES_GALLERY_GALLERY_RUN_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "helmhub.h"

namespace gallery {

// Sees each window as it is pictured: the dialog with the page in front,
// and the picture's name (the file name without ".png").
using Visitor = std::function<void(QDialog* dialog, const QString& picture)>;

struct Outcome {
    std::vector<std::string> written;  // pictures written
    std::vector<std::string> missing;  // dialogs that were wanted and never shown
    std::vector<std::string> warnings; // messages and reminders nobody asked for
};

// Pictures modal dialogs: a dialog's pages each to "<class>.png" (the first)
// and "<class>-<page>.png", then the buttons listed for its class are
// clicked in order and whatever they open is pictured the same way; every
// dialog is cancelled at the end. A name pictured before gets "-2", "-3".
class Renderer {
  public:
    Renderer(QString folder, Visitor visit, Outcome& outcome);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The clicks that open further dialogs from a dialog of that class;
    // wanted names the dialogs they must open.
    void addOpeners(const QString& dialogClass, std::vector<const char*> clicks,
                    std::vector<std::string> wanted = {});
    // Runs show, which runs one modal dialog; wanted names it when its
    // picture is required. tag sets its pictures apart ("<class>.<tag>").
    void render(const std::function<void()>& show, const std::string& wanted = {},
                const QString& tag = {});
    // A required picture that could not even be asked for (it stays missing).
    void want(const std::string& picture) { wanted_.push_back(picture); }

  private:
    void poll();
    void handle(QDialog* dialog);
    void picture(QDialog* dialog, const QString& name);

    QString folder_;
    Visitor visit_;
    Outcome& outcome_;
    std::map<QString, std::vector<const char*>> openers_;
    std::vector<std::string> wanted_;
    std::set<QDialog*> handling_;
    QString tag_;
    int depth_ = 0;
};

// The domain the walk makes its sample records in when the root has none.
inline constexpr const char* kSampleDomain = "gallery.test";

// Told of each sample mail list the walk makes (its name, in kSampleDomain)
// before its sheet is shown, so that a list whose members live outside the
// root can be given some.
using SampleListHook = std::function<void(const std::string& list)>;

// Renders every dialog of the suite for the server (its stores' dialogs too
// when their ui modules are in the plug-in folder) into folder.
Outcome RenderAll(const QString& folder, ServerHandle* server, const Visitor& visit = {},
                  const SampleListHook& sampleList = {});

} // namespace gallery

#endif
