// Start-up of the subscriber program: one CGI request per process.
#include <QCoreApplication>

#include "server/program_start.h"
#include "subscriber_api/api.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ostrel::ProgramStart::setupApplication();
    abon::Api api;
    return ostrel::ProgramStart::exec(api);
}
