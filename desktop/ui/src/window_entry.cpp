// The window mode: the Qt application, the home folder, config.ini's language, the main window.

#include "sorvane/window_entry.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>

#include "sorvane/data_graphic_tab.h"
#include "sorvane/home.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"

namespace sorvane {

int runWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sorvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/sorvane/sorvane.svg")));

    QString homeOption;
    const QStringList args = QApplication::arguments();
    // Index 0 is the program name. Both "--home PATH" and "--home=PATH" are read, the last one
    // given wins, and a final "--home" with no value after it is ignored.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--home") && i + 1 < args.size())
            homeOption = args[++i];
        else if (args[i].startsWith(QLatin1String("--home=")))
            homeOption = args[i].mid(7);
    }

    const HomeChoice home = prepareHome(homeOption, QApplication::applicationDirPath());
    // An empty path means prepareHome failed; its error goes to stderr and to a message box, and
    // the process exits with status 1.
    if (home.path.isEmpty()) {
        std::fprintf(stderr, "sorvane: %s\n", qPrintable(home.error));
        // Nothing is connected yet, so a modal box cannot hold up arriving data.
        QMessageBox::critical(nullptr, QStringLiteral("Sorvane"), home.error);
        return 1;
    }

    CSorvaneApp app;
    // programDirectory always ends with '/' after the home path.
    app.programDirectory = home.path + QLatin1Char('/');
    app.language = readLanguage(home.path);

    CSorvaneDlg window(app);
    // Closing the dialog ends the event loop, so exec returns and the window's run ends.
    QObject::connect(&window, &QDialog::finished, &application, &QApplication::quit);
    window.show();
    // The log named on the command line opens only after the window is shown.
    if (const QString log = logFileArgument(args); !log.isEmpty())
        openLogAtStart(window, log);
    return application.exec();
}

}  // namespace sorvane
