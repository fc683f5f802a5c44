// Loads the start-up options from the folder given as the only argument, with
// the option ids start-up asks for, and prints what came out:
//   bools=<option 0..4 as 0/1> url=<string option 0, or (null)>
#include "settings/app_option_keys.h"
#include "settings/app_options.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    AppOptions *options = AppOptions::instance();
    options->setBoolOptionIds(AppOptionKeys::StartUpBoolOptionIds);
    options->setStringOptionIds(AppOptionKeys::StartUpStringOptionIds);
    options->load(QString::fromLocal8Bit(argv[1]));

    QByteArray bools;
    for (int id = 0; id <= 4; ++id)
        bools += options->option(id) ? '1' : '0';
    const QString url = options->stringOption(AppOptions::UpdateServerUrl);
    std::printf("bools=%s url=%s\n", bools.constData(), url.isNull() ? "(null)" : url.toUtf8().constData());
    delete options;
    return 0;
}
