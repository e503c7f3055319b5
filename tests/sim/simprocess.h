#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

// A quellix-sim process for one test: started with the given options, ready once its
// READY line arrived, stopped with SIGTERM (and killed if it does not go).
class SimProcess
{
public:
    ~SimProcess();
    // False with `error()` set when the process does not print its ready line in time.
    bool start(const QStringList &args, int timeoutMs = 10000);
    // SIGTERM, then waits; the exit code (or -1 when it had to be killed).
    int stop(int timeoutMs = 5000);

    QString readyLine() const { return ready; }
    unsigned short port(const QString &key) const; // "scpi", "control", ...
    QString error() const { return failure; }
    QProcess &process() { return proc; }

private:
    QProcess proc;
    QString ready;
    QString failure;
};

// A blocking TCP client with bounded waits.
class LineClient
{
public:
    ~LineClient();
    bool connectTo(const std::string &addr, unsigned short port);
    bool send(const std::string &bytes);
    // One line without its LF; false on time-out or when the peer closed.
    bool readLine(std::string *line, int timeoutMs = 3000);
    // True when the peer closed the connection within the time.
    bool closedByPeer(int timeoutMs = 3000);
    void close();

private:
    int fd = -1;
    std::string buffer;
};
