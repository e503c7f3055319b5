#pragma once

#include <string>
#include <thread>
#include <vector>

// A raw-socket instrument with a fixed script: for each command line it receives, it sends the
// scripted pieces, each after its delay. Plain POSIX, so it shares nothing with the link under test.
class ScriptedPeer
{
public:
    struct Piece
    {
        int delayMs;
        std::string bytes;
    };
    struct Step
    {
        std::vector<Piece> pieces;
        bool closeAfter = false;
        bool resetAfter = false; // closed with a reset instead of an orderly close
    };

    ScriptedPeer(const std::string &address, std::vector<Step> script);
    ~ScriptedPeer();

    int port() const { return listenPort; }
    // Command lines received so far (terminator removed); valid after the peer finished.
    std::vector<std::string> received() const;
    void join();

private:
    void serve();

    int listenFd = -1;
    int listenPort = 0;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    std::thread worker;
};
