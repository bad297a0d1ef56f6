// Start-up of the device data program: one CGI request per process.
#include <QCoreApplication>

#include "device_api/api.h"
#include "server/program_start.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ostrel::ProgramStart::setupApplication();
    kvel::Api api;
    return ostrel::ProgramStart::exec(api);
}
